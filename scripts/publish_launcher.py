#!/usr/bin/env python3
"""Publishes a launcher release: signs a bundle package with minisign and
writes the update feed that launchers read (launcher/latest.json).

    publish_launcher.py --checker build-release/launcher/brackenhue-check \\
        --package brackenhue-launcher-0.3.0.tar.gz \\
        --version 0.3.0 --url https://data.example.com/launcher/brackenhue-launcher-0.3.0.tar.gz \\
        --secret-key ~/keys/launcher-update.key --notes-file notes.txt \\
        --feed site/launcher/latest.json

Everything a launcher reads is checked by the launcher's own code,
brackenhue-check (built beside the launcher), never a second way here.
Before anything is signed it checks the release as launchers will take
it: the feed it gets (size, version, notes, this platform's package and
address) and the package, unpacked as an install unpacks it, which must
be a bundle of --version. A refusal is the text a launcher would answer,
and nothing is signed or written. Then it signs the package with
`minisign -S` (prehashed; minisign asks for the key's password when it
has one) into PACKAGE.minisig, and brackenhue-check checks the package
as signed once more as an install does (its signature by the update
signer's key that brackenhue-check is built with, then its content) and
writes the feed once it reads back as launchers read it:

    {"version": ..., "notes": ..., "pub_date": ...,
     "platforms": {"darwin-aarch64-app": {"url": ..., "signature": ...}}}

where the signature is the Base64 of the .minisig file. Upload the package
to --url and the feed to /launcher/latest.json on the data server.

Standard library only, plus the minisign program and brackenhue-check.
"""
import argparse
import datetime
import os
import shutil
import subprocess
import sys


def refuse(text):
    sys.exit(f"Not published: {text}")


def run_checker(checker, args, notes):
    """Runs brackenhue-check; its refusal ends the script with its text."""
    try:
        done = subprocess.run([checker] + args, input=notes, capture_output=True)
    except OSError as e:
        refuse(f"the launcher's checker {checker} cannot be run ({e.strerror}); build it with "
               "`cmake --build BUILD --target brackenhue-check` and give it with --checker")
    if done.returncode != 0:
        said = done.stderr.decode(errors="replace").strip()
        refuse(said or f"{checker} ended with status {done.returncode}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--checker", required=True,
                    help="brackenhue-check, built beside the launcher of this release")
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

    pub_date = opts.pub_date or datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    feed_args = ["--version", opts.version, "--url", opts.url, "--pub-date", pub_date]
    # The notes go to the checker whole, through standard input when given
    # as text (an argument has a length limit).
    notes_input = None
    if opts.notes_file is not None:
        feed_args += ["--notes-file", opts.notes_file]
    elif opts.notes is not None:
        feed_args += ["--notes-file", "-"]
        notes_input = opts.notes.encode("utf-8", errors="surrogateescape")
    signature_file = opts.package + ".minisig"
    trusted = f"brackenhue-launcher {opts.version} {os.path.basename(opts.package)}"

    run_checker(opts.checker, ["release", "--package", opts.package, "--trusted-comment", trusted,
                               "--feed-name", opts.feed] + feed_args, notes_input)

    try:
        signed = subprocess.run([opts.minisign, "-S", "-s", opts.secret_key, "-m", opts.package,
                                 "-x", signature_file, "-t", trusted])
    except OSError as e:
        refuse(f"minisign ({opts.minisign}) cannot be run: {e.strerror}")
    if signed.returncode != 0:
        refuse(f"minisign did not sign {opts.package} (status {signed.returncode})")

    feed_dir = os.path.dirname(os.path.abspath(opts.feed))
    try:
        os.makedirs(feed_dir, exist_ok=True)
    except OSError as e:
        refuse(f"the feed's folder {feed_dir} cannot be made: {e.strerror}")
    try:
        run_checker(opts.checker, ["feed", "--package", opts.package, "--signature-file",
                                   signature_file, "--out", opts.feed] + feed_args, notes_input)
    except SystemExit:
        # No signature is left for a release that was not published.
        os.remove(signature_file)
        raise
    print(f"signature: {signature_file}")
    print(f"feed:      {opts.feed}")
    print(f"upload the package to {opts.url} and the feed to /launcher/latest.json")


if __name__ == "__main__":
    main()
