#!/usr/bin/env python3
"""Publishes a launcher release: signs a bundle package with minisign and
writes the update feed that launchers read (launcher/latest.json).

    publish_launcher.py --package brackenhue-launcher-0.3.0.tar.gz \\
        --version 0.3.0 --url https://data.example.com/launcher/brackenhue-launcher-0.3.0.tar.gz \\
        --secret-key ~/keys/launcher-update.key --notes-file notes.txt \\
        --feed site/launcher/latest.json

Checks the package first: a gzip-compressed tar archive with one top folder
holding an executable brackenhue and a VERSION file that says --version.
Signs it with `minisign -S` (prehashed; minisign asks for the key's
password when it has one) into PACKAGE.minisig and writes the feed:

    {"version": ..., "notes": ..., "pub_date": ...,
     "platforms": {"darwin-aarch64-app": {"url": ..., "signature": ...}}}

where the signature is the Base64 of the .minisig file. Upload the package
to --url and the feed to /launcher/latest.json on the data server.

Standard library only, plus the minisign program.
"""
import argparse
import base64
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile

SEMVER = re.compile(
    r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(-((0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?"
    r"(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$"
)
PLATFORM = "darwin-aarch64-app"


def check_package(path, version):
    """The package's problems, as texts (none: it is a launcher bundle)."""
    try:
        with open(path, "rb") as f:
            if f.read(2) != b"\x1f\x8b":
                return ["it is not gzip-compressed"]
        with tarfile.open(path, "r:gz") as tar:
            members = tar.getmembers()
            tops = {m.name.split("/")[0] for m in members}
            if len(tops) != 1:
                return [f"it must hold one top folder, it holds {sorted(tops)}"]
            top = tops.pop()
            by_name = {m.name: m for m in members}
            problems = []
            exe = by_name.get(f"{top}/brackenhue")
            if exe is None or not exe.isfile() or not exe.mode & 0o100:
                problems.append(f"{top}/brackenhue is missing or not executable")
            stamp = by_name.get(f"{top}/VERSION")
            if stamp is None or not stamp.isfile():
                problems.append(f"{top}/VERSION is missing")
            else:
                # As the launcher reads it: the version and at most one "\n".
                said = tar.extractfile(stamp).read(1024)
                if said.endswith(b"\n"):
                    said = said[:-1]
                if said != version.encode():
                    shown = said.decode(errors="replace")
                    if not shown.isprintable():
                        shown = repr(shown)
                    problems.append(f"its VERSION says {shown}, not {version}")
            return problems
    except (OSError, tarfile.TarError) as e:
        return [f"it cannot be read: {e}"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--package", required=True, help="the bundle package (.tar.gz)")
    ap.add_argument("--version", required=True, help="the launcher version it holds")
    ap.add_argument("--url", required=True, help="where launchers download the package")
    ap.add_argument("--secret-key", required=True, help="the minisign secret key file")
    notes = ap.add_mutually_exclusive_group()
    notes.add_argument("--notes", help="release notes text")
    notes.add_argument("--notes-file", help="a file with the release notes")
    ap.add_argument("--pub-date", help="publication time, RFC 3339 (default: now, UTC)")
    ap.add_argument("--feed", required=True, help="the feed file to write (latest.json)")
    ap.add_argument("--minisign", default=shutil.which("minisign") or "minisign")
    opts = ap.parse_args()

    if not SEMVER.match(opts.version):
        sys.exit(f"{opts.version} is not a semantic version")
    if not re.match(r"^https?://", opts.url):
        sys.exit(f"{opts.url} is not an http:// or https:// address")
    problems = check_package(opts.package, opts.version)
    if problems:
        sys.exit(f"{opts.package} is not a launcher bundle package: " + "; ".join(problems))

    signature_file = opts.package + ".minisig"
    trusted = f"brackenhue-launcher {opts.version} {os.path.basename(opts.package)}"
    subprocess.run(
        [opts.minisign, "-S", "-s", opts.secret_key, "-m", opts.package, "-x", signature_file,
         "-t", trusted],
        check=True,
    )
    with open(signature_file, "rb") as f:
        signature = base64.b64encode(f.read()).decode()

    if opts.notes_file:
        with open(opts.notes_file, encoding="utf-8") as f:
            notes_text = f.read().rstrip("\n")
    else:
        notes_text = opts.notes
    pub_date = opts.pub_date or datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ"
    )
    feed = {
        "version": opts.version,
        "notes": notes_text,
        "pub_date": pub_date,
        "platforms": {PLATFORM: {"url": opts.url, "signature": signature}},
    }
    os.makedirs(os.path.dirname(os.path.abspath(opts.feed)), exist_ok=True)
    tmp = opts.feed + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(feed, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, opts.feed)
    print(f"signature: {signature_file}")
    print(f"feed:      {opts.feed}")
    print(f"upload the package to {opts.url} and the feed to /launcher/latest.json")


if __name__ == "__main__":
    main()
