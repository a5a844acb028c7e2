#!/usr/bin/env python3
"""A launcher release from the publisher's side to the player's.

Makes bundles and packages with scripts/launcher_bundle.sh (the running
bundle from the built launcher, the new one around a stand-in executable
that writes a marker), makes a key with Debian's minisign, publishes the
new package with scripts/publish_launcher.py, serves the site from
127.0.0.1 with Python's http.server and updates the running bundle with
brackenhue-driver: the check offers the release, the install puts the new
bundle in place and runs its executable. Also checks, with a table of
packages and feeds every launcher refuses, that the publisher refuses each
before anything is signed, with the launcher's own text, and writes no
feed and leaves no signature.

Standard library only.
Usage: release_test.py --driver PATH --launcher PATH --checker PATH
"""
import argparse
import base64
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUNDLE = os.path.join(ROOT, "scripts", "launcher_bundle.sh")
PUBLISH = os.path.join(ROOT, "scripts", "publish_launcher.py")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Zeros:
    """A file object of `size` zero bytes, read in pieces."""

    def __init__(self, size):
        self.left = size

    def read(self, n=-1):
        n = self.left if n < 0 else min(n, self.left)
        self.left -= n
        return bytes(n)


def package_of(path, members, version="0.3.0", compresslevel=6):
    """A package: the bundle folder, its executable and VERSION, then
    `members` (TarInfo, file object or None) in order."""
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT,
                      compresslevel=compresslevel) as tar:
        top = tarfile.TarInfo("brackenhue-launcher")
        top.type, top.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(top)
        for name, body, mode in (("brackenhue", b"#!/bin/sh\n", 0o755),
                                 ("VERSION", version.encode() + b"\n", 0o644)):
            info = tarfile.TarInfo(f"brackenhue-launcher/{name}")
            info.size, info.mode = len(body), mode
            tar.addfile(info, io.BytesIO(body))
        for info, data in members:
            tar.addfile(info, data)
    return path


def member(name, kind=tarfile.REGTYPE, body=b"x", link=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.linkname = kind, 0o644, link
    if kind == tarfile.REGTYPE:
        info.size = len(body)
        return info, io.BytesIO(body)
    return info, None


def refusals(work, site, sec, base, checker, check):
    """Releases every launcher refuses: the publisher refuses each with the
    launcher's text before anything is signed, and writes no feed."""
    refused = os.path.join(work, "refused")
    os.makedirs(refused)
    unpack = "The launcher update package cannot be unpacked: "
    top = "brackenhue-launcher"
    long_version = "0.3.0-" + "a" * 300

    def made_inside_the_bundle_folder(path):
        # tar -C bundle -czf pkg .: every name starts with "./".
        r = run(["tar", "-C", os.path.join(site, top), "-czf", path, "."])
        assert r.returncode == 0, r.stderr
        return path

    def over_512_mib(path):
        with open(path, "wb") as f:
            f.truncate((512 << 20) + 1)
        return path

    def odd_version(stamp):
        def make(path):
            with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
                for name, body, mode in (("brackenhue", b"#!/bin/sh\n", 0o755),
                                         ("VERSION", stamp, 0o644)):
                    info = tarfile.TarInfo(f"{top}/{name}")
                    info.size, info.mode = len(body), mode
                    tar.addfile(info, io.BytesIO(body))
            return path
        return make

    big_notes = os.path.join(refused, "notes.txt")
    with open(big_notes, "w") as f:
        f.write("n" * (1 << 20))
    over_2_gib = tarfile.TarInfo(f"{top}/big.pak")
    over_2_gib.size, over_2_gib.mode = (2 << 30) + 1, 0o644
    # name, package maker, options, what the publisher says (the launcher's text)
    cases = [
        ("a package made from inside the bundle folder", made_inside_the_bundle_folder, {},
         unpack + "`./` is not a plain relative path"),
        ("a hard link",
         lambda p: package_of(p, [member(f"{top}/again", tarfile.LNKTYPE,
                                         link=f"{top}/brackenhue")]), {},
         unpack + f"`{top}/again` is a hard link"),
        ("an absolute link",
         lambda p: package_of(p, [member(f"{top}/passwd", tarfile.SYMTYPE, link="/etc/passwd")]),
         {}, unpack + f"the link `{top}/passwd` points outside the bundle"),
        ("a FIFO", lambda p: package_of(p, [member(f"{top}/pipe", tarfile.FIFOTYPE)]), {},
         unpack + f"`{top}/pipe` is not a file, a folder or a link"),
        ("a duplicate entry", lambda p: package_of(p, [member(f"{top}/VERSION", body=b"0.3.0\n")]),
         {}, unpack + f"`{top}/VERSION` appears twice"),
        ("a .. entry", lambda p: package_of(p, [member(f"{top}/../x")]), {},
         unpack + f"`{top}/../x` is not a plain relative path"),
        # Refused by the feed's check or, where that takes it, by the
        # install's reading of VERSION.
        ("a version over 256 characters with a matching VERSION",
         lambda p: package_of(p, [], version=long_version), {"--version": long_version},
         ("does not hold a launcher version: it is longer than one version",
          "The launcher update feed is not valid: version ")),
        ("more than 2 GiB unpacked",
         lambda p: package_of(p, [(over_2_gib, Zeros(over_2_gib.size))], compresslevel=1), {},
         unpack + "its files hold more than 2147483648 bytes"),
        ("more than 65536 entries",
         lambda p: package_of(p, [member(f"{top}/d{i}", tarfile.DIRTYPE) for i in range(65536)]),
         {}, unpack + "more than 65536 entries"),
        ("a package over 512 MiB", over_512_mib, {},
         "The launcher update package is larger than 512 MiB"),
        ("a URL with a space", lambda p: package_of(p, []),
         {"--url": f"{base}/launcher/brackenhue launcher.tar.gz"},
         f"The launcher update package address {base}/launcher/brackenhue launcher.tar.gz is "
         "not a web address"),
        ("a URL that is not a web address", lambda p: package_of(p, []),
         {"--url": "ftp://127.0.0.1/launcher/x.tar.gz"},
         "The launcher update package address ftp://127.0.0.1/launcher/x.tar.gz is not a web "
         "address"),
        ("notes over 1 MiB", lambda p: package_of(p, []), {"--notes-file": big_notes},
         "The launcher update feed at {feed} is larger than 1 MiB"),
        ("a --version with a newline", lambda p: package_of(p, []), {"--version": "0.3.0\n"},
         "The launcher update feed is not valid: version "),
        ("a --version that is not the package's", lambda p: package_of(p, []),
         {"--version": "0.3.1"},
         "The launcher update was refused: its package holds version 0.3.0, not the offered "
         "0.3.1"),
        ("a VERSION written on Windows", odd_version(b"0.3.0\r\n"), {},
         "The launcher update was refused: VERSION in the package "),
        ("a VERSION with a blank line after it", odd_version(b"0.3.0\n\n"), {},
         "The launcher update was refused: VERSION in the package "),
    ]
    for i, (name, make, options, said) in enumerate(cases):
        package = make(os.path.join(refused, f"case-{i}.tar.gz"))
        feed = os.path.join(refused, f"case-{i}.json")
        args = {"--version": "0.3.0", "--url": f"{base}/launcher/case-{i}.tar.gz",
                "--notes": "x"}
        args.update(options)
        if "--notes-file" in args:
            del args["--notes"]
        said = said if isinstance(said, tuple) else (said,)
        r = run([sys.executable, PUBLISH, "--checker", checker, "--package", package,
                 "--secret-key", sec, "--feed", feed]
                + [a for pair in args.items() for a in pair], stdin=subprocess.DEVNULL)
        check(f"publisher refuses {name} with the launcher's text",
              r.returncode == 1 and r.stderr.startswith("Not published: ")
              and any(text.format(feed=feed) in r.stderr for text in said)
              and "Traceback" not in r.stderr
              and not os.path.exists(feed) and not os.path.exists(package + ".minisig"),
              r.stderr[-2000:])
        os.remove(package)

    # A package changed between the check and its signing (rebuilt, or
    # replaced by another program): what is signed and offered is checked
    # again, so the publisher refuses it as launchers would.
    package = package_of(os.path.join(refused, "swapped.tar.gz"), [])
    later = package_of(os.path.join(refused, "later.tar.gz"), [], version="0.3.1")
    swapping = os.path.join(refused, "swapping-minisign")
    with open(swapping, "w") as f:
        f.write(f"#!/bin/sh\ncp '{later}' '{package}'\nexec minisign \"$@\"\n")
    os.chmod(swapping, 0o755)
    feed = os.path.join(refused, "swapped.json")
    r = run([sys.executable, PUBLISH, "--checker", checker, "--package", package,
             "--secret-key", sec, "--feed", feed, "--version", "0.3.0",
             "--url", f"{base}/launcher/swapped.tar.gz", "--notes", "x",
             "--minisign", swapping], stdin=subprocess.DEVNULL)
    check("publisher refuses a package changed after its check with the launcher's text",
          r.returncode == 1 and r.stderr.startswith("Not published: ")
          and "The launcher update was refused: its package holds version 0.3.1, not the "
              "offered 0.3.0" in r.stderr
          and not os.path.exists(feed) and not os.path.exists(package + ".minisig"),
          r.stderr[-2000:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--checker", required=True)
    opts = ap.parse_args()
    failed = []

    def check(name, ok, detail=""):
        print(("ok - " if ok else "not ok - ") + name + ("" if ok else f": {detail}"), flush=True)
        if not ok:
            failed.append(name)

    work = tempfile.mkdtemp(prefix="brackenhue-release-test-")
    server = None
    try:
        env = dict(os.environ, HOME=os.path.join(work, "home"))
        for k in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            env.pop(k, None)
        os.makedirs(env["HOME"])

        # The player's launcher: the real executable in its bundle.
        r = run(["bash", BUNDLE, opts.launcher, "0.2.1", os.path.join(work, "old")])
        check("bundle of the built launcher made", r.returncode == 0, r.stderr)
        # The package is the same whoever makes it, whatever their umask.
        made = []
        for mask in (0o022, 0o077, 0o002):
            out = os.path.join(work, f"umask-{mask:03o}")
            r = run(["bash", BUNDLE, opts.launcher, "0.2.1", out],
                    env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"),
                    preexec_fn=lambda mask=mask: os.umask(mask))
            with open(os.path.join(out, "brackenhue-launcher-0.2.1.tar.gz"), "rb") as f:
                made.append(f.read())
            shutil.rmtree(out)
        check("the package does not depend on the umask", made[0] == made[1] == made[2],
              [len(m) for m in made])
        app = os.path.join(work, "app")
        os.makedirs(app)
        running = os.path.join(app, "brackenhue-launcher")
        shutil.copytree(os.path.join(work, "old", "brackenhue-launcher"), running, symlinks=True)
        check("running bundle holds the launcher, VERSION and the licences",
              sorted(os.listdir(running)) == ["VERSION", "brackenhue", "licenses"]
              and len(os.listdir(os.path.join(running, "licenses"))) == 3, os.listdir(running))

        # The release: a stand-in launcher that writes its arguments.
        marker = os.path.join(work, "marker")
        stand_in = os.path.join(work, "new-brackenhue")
        with open(stand_in, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{marker}'\n")
        os.chmod(stand_in, 0o755)
        site = os.path.join(work, "site", "launcher")
        r = run(["bash", BUNDLE, stand_in, "0.3.0", site])
        check("release package made", r.returncode == 0, r.stderr)
        package = os.path.join(site, "brackenhue-launcher-0.3.0.tar.gz")

        keys = os.path.join(work, "keys")
        os.makedirs(keys)
        pub, sec = os.path.join(keys, "update.pub"), os.path.join(keys, "update.key")
        r = run(["minisign", "-G", "-W", "-p", pub, "-s", sec], stdin=subprocess.DEVNULL)
        check("signing key made", r.returncode == 0, r.stderr)
        with open(pub, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        check("the configured key is 152 characters", len(pubkey) == 152, len(pubkey))

        port = free_port()
        base = f"http://127.0.0.1:{port}"
        feed = os.path.join(site, "latest.json")
        r = run([sys.executable, PUBLISH, "--checker", opts.checker, "--package", package,
                 "--version", "0.3.0",
                 "--url", f"{base}/launcher/brackenhue-launcher-0.3.0.tar.gz",
                 "--secret-key", sec, "--notes", "Faster start\nNew icons", "--feed", feed],
                stdin=subprocess.DEVNULL)
        check("publisher signed and wrote the feed", r.returncode == 0, r.stderr)
        with open(feed) as f:
            written = json.load(f)
        check("feed names the version, notes and the app platform",
              written["version"] == "0.3.0" and written["notes"] == "Faster start\nNew icons"
              and list(written["platforms"]) == ["darwin-aarch64-app"], written)

        refusals(work, site, sec, base, opts.checker, check)

        server = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
             os.path.join(work, "site"), str(port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(f"{base}/launcher/latest.json", timeout=2).read()
                break
            except OSError:
                time.sleep(0.1)

        driver = [opts.driver, "--updater-endpoint", f"{base}/launcher/latest.json",
                  "--updater-pubkey", pubkey, "--bundle", running]
        r = run(driver + ["launcher_update_check"], env=env)
        check("the driver's check offers the release",
              r.returncode == 0
              and json.loads(r.stdout) == {"version": "0.3.0", "notes": "Faster start\nNew icons"},
              r.stdout + r.stderr)
        r = run(driver + ["launcher_update_install"], env=env)
        check("the install ends in the new launcher", r.returncode == 0, r.stderr)
        marker_text = open(marker).read() if os.path.exists(marker) else None
        check("the new launcher got the driver's arguments",
              marker_text == "".join(a + "\n" for a in driver[1:] + ["launcher_update_install"]),
              marker_text)
        with open(os.path.join(running, "VERSION")) as f:
            version = f.read()
        check("the running bundle is the new one", version == "0.3.0\n", version)
        check("nothing else is left beside it", os.listdir(app) == ["brackenhue-launcher"],
              os.listdir(app))
    except Exception as e:  # noqa: BLE001 - report any failure as a failed check
        check("release test ran to the end", False, repr(e))
    finally:
        if server:
            server.terminate()
            server.wait(timeout=10)
        if not failed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
