#!/usr/bin/env python3
"""Says whether a launcher built with a trusted-keys file can trust a store.

scripts/run.sh runs it before it starts the launcher on a configured store:

    store_keys.py --keys FILE [--settings FILE] [--shipped]
    store_keys.py --configured [--settings FILE]
    store_keys.py --check-keys FILE

The store is BRACKENHUE_STORE, else the settings file's "store"; the
channel the settings file's "channel" (default stable). It reads the
channel's signed envelope (ue5/channels/{channel}/mac-arm64.json, then the
other channel's when that one is missing) over HTTP(S) or from the folder,
and compares the key id it names with the keys of FILE. It prints one
plain paragraph either way and always exits 0: a store it cannot reach is
said, not fatal (the launcher reports it too). --shipped: FILE is the
trusted-keys file that ships with the source, whose key no publisher
holds; the store is then not asked. --configured only answers, by its exit
status (0 yes, 1 no), whether a store is configured at all; an unreadable
settings file counts as none, as for the launcher. --check-keys holds FILE
to the rules the launcher reads its compiled-in keys by (a JSON object
whose "keys" object maps each key id, the first 8 hex digits of the
SHA-256 of the key's 32 bytes, to the key in strict Base64) and exits 1,
saying what is wrong and where, when it breaks them: a launcher built with
such a file would only end at its start.

Standard library only.
"""
import argparse
import base64
import binascii
import hashlib
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

PLATFORM = "mac-arm64"
MAX_ENVELOPE = 1 << 20
TIMEOUT_SECONDS = 15
HINT = ("Start it with the publisher's trusted-keys file:\n"
        "  BRACKENHUE_TRUSTED_KEYS=/path/to/trusted.json bash scripts/run.sh")


def read_settings(path):
    """The settings file's object or array form as (store, channel)."""
    try:
        with open(path, encoding="utf-8") as f:
            s = json.load(f)
    except (OSError, ValueError, TypeError):
        return None, None
    if isinstance(s, dict):
        return s.get("store"), s.get("channel")
    if isinstance(s, list):
        channel = s[1] if len(s) > 1 else None
        store = s[3] if len(s) > 3 else None
        return store, channel
    return None, None


def fetch(store, key):
    """The object's bytes; None when the store has no such object. Raises
    OSError (or ValueError for an address it cannot use) otherwise."""
    parsed = urllib.parse.urlsplit(store)
    if parsed.scheme in ("http", "https"):
        url = store.rstrip("/") + "/" + key
        request = urllib.request.Request(url, headers={"User-Agent": "brackenhue-run-script"})
        try:
            with urllib.request.urlopen(request, timeout=TIMEOUT_SECONDS) as answer:
                return answer.read(MAX_ENVELOPE + 1)
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise OSError(f"{url} answered {e.code} {e.reason}") from e
        except urllib.error.URLError as e:
            raise OSError(f"{url}: {e.reason}") from e
    if parsed.scheme == "file":
        folder = urllib.parse.unquote(parsed.path)
    elif parsed.scheme == "" or len(parsed.scheme) == 1:
        folder = store
    else:
        raise ValueError(f"{store} is neither an http(s) address nor a folder")
    try:
        with open(os.path.join(folder, key), "rb") as f:
            return f.read(MAX_ENVELOPE + 1)
    except FileNotFoundError:
        return None


def envelope_key_id(data):
    """The keyId of an envelope (object or array form)."""
    if len(data) > MAX_ENVELOPE:
        raise ValueError("the channel pointer is too large")
    envelope = json.loads(data.decode("utf-8"))
    if isinstance(envelope, dict):
        key_id = envelope.get("keyId")
    elif isinstance(envelope, list) and len(envelope) > 1:
        key_id = envelope[1]
    else:
        key_id = None
    if not isinstance(key_id, str):
        raise ValueError("the channel pointer names no keyId")
    return key_id


def unique_members(pairs):
    """A JSON object's members; a repeated name is refused, as the launcher does."""
    members = {}
    for name, value in pairs:
        if name in members:
            raise ValueError(f"duplicate field `{name}`")
        members[name] = value
    return members


def read_trusted_keys(path):
    """The key ids of a trusted-keys file, held to the launcher's rules.
    Raises OSError or ValueError (the message says what is wrong)."""
    with open(path, "rb") as f:
        data = f.read(MAX_ENVELOPE + 1)
    if len(data) > MAX_ENVELOPE:
        raise ValueError("it is larger than 1 MiB")
    try:
        text = data.decode("utf-8")
        document = json.loads(text, object_pairs_hook=unique_members)
    except UnicodeDecodeError:
        raise ValueError("it is not UTF-8 text") from None
    except json.JSONDecodeError as e:
        raise ValueError(f"it is not JSON: {e}") from None
    # The array form holds the members in order: keys is the first.
    if isinstance(document, list):
        document = {"keys": document[0]} if len(document) == 1 else None
    if not isinstance(document, dict):
        raise ValueError('it is not a JSON object with a "keys" object')
    keys = document.get("keys")
    if not isinstance(keys, dict):
        raise ValueError('it has no "keys" object' if keys is None
                         else '"keys" is not an object of key id and key')
    for key_id, value in keys.items():
        if not isinstance(value, str):
            raise ValueError(f"key {key_id}: not a Base64 text")
        encoded = value.strip(" \t\r\n\f\v")
        try:
            raw = base64.b64decode(encoded, validate=True)
        except (binascii.Error, ValueError):
            raw = None
        if raw is None or base64.b64encode(raw).decode("ascii") != encoded:
            raise ValueError(f"key {key_id}: not strict Base64")
        if len(raw) != 32:
            raise ValueError(f"key {key_id}: not 32 bytes")
        actual = hashlib.sha256(raw).hexdigest()[:8]
        if key_id != actual:
            raise ValueError(f"key id {key_id} does not match its key ({actual})")
    return sorted(keys)


def check(store, channel, keys_file, shipped):
    if shipped:
        return ("WARNING: the launcher trusts no key that could sign the store "
                f"{store}.\nIt is built with the trusted-keys file that ships with the "
                f"source ({keys_file}), whose key no publisher holds, so every update "
                f"check will fail.\n{HINT}")
    try:
        ids = read_trusted_keys(keys_file)
    except (OSError, ValueError, AttributeError) as e:
        return f"WARNING: cannot read the trusted-keys file {keys_file}: {e}"
    channels = [channel] + [c for c in ("stable", "beta") if c != channel]
    try:
        for name in channels:
            key = f"ue5/channels/{name}/{PLATFORM}.json"
            data = fetch(store, key)
            if data is not None:
                break
        else:
            return (f"Could not check which key signs the store {store}: it has no channel "
                    f"pointer ({', '.join(channels)}) yet.")
        key_id = envelope_key_id(data)
    except (OSError, ValueError, UnicodeDecodeError) as e:
        return f"Could not check which key signs the store {store}: {e}"
    if key_id in ids:
        return (f"The store {store} signs its {name} channel with key {key_id}, which the "
                "launcher trusts.")
    return ("WARNING: the launcher trusts no key that could sign the store "
            f"{store}.\nIts {name} channel is signed with key {key_id}, and {keys_file} "
            f"trusts only {', '.join(ids) if ids else 'no key'}, so every update check will "
            f"fail.\n{HINT}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys")
    ap.add_argument("--settings")
    ap.add_argument("--shipped", action="store_true")
    ap.add_argument("--configured", action="store_true")
    ap.add_argument("--check-keys", metavar="FILE")
    opts = ap.parse_args()
    if opts.check_keys is not None:
        try:
            read_trusted_keys(opts.check_keys)
        except (OSError, ValueError) as e:
            print(f"BRACKENHUE_TRUSTED_KEYS: {opts.check_keys} is not a trusted-keys file the "
                  f"launcher can use: {e}.\nNothing was built.", file=sys.stderr)
            return 1
        return 0
    store, channel = read_settings(opts.settings) if opts.settings else (None, None)
    store = os.environ.get("BRACKENHUE_STORE") or store
    if opts.configured:
        return 0 if isinstance(store, str) else 1
    if opts.keys is None:
        ap.error("--keys is required")
    if not isinstance(store, str):
        print("No build store is configured.")
        return 0
    if channel not in ("stable", "beta"):
        channel = "stable"
    print(check(store, channel, opts.keys, opts.shipped), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
