#!/usr/bin/env python3
"""A launcher release from the publisher's side to the player's.

Makes bundles and packages with scripts/launcher_bundle.sh (the running
bundle from the built launcher, the new one around a stand-in executable
that writes a marker), makes a key with Debian's minisign, publishes the
new package with scripts/publish_launcher.py, serves the site from
127.0.0.1 with Python's http.server and updates the running bundle with
brackenhue-driver: the check offers the release, the install puts the new
bundle in place and runs its executable. Also checks that the publisher
refuses a package whose VERSION says another version, or says it in a form
the launcher does not read as one.

Standard library only. Usage: release_test.py --driver PATH --launcher PATH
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--launcher", required=True)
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
        r = run([sys.executable, PUBLISH, "--package", package, "--version", "0.3.0",
                 "--url", f"{base}/launcher/brackenhue-launcher-0.3.0.tar.gz",
                 "--secret-key", sec, "--notes", "Faster start\nNew icons", "--feed", feed],
                stdin=subprocess.DEVNULL)
        check("publisher signed and wrote the feed", r.returncode == 0, r.stderr)
        with open(feed) as f:
            written = json.load(f)
        check("feed names the version, notes and the app platform",
              written["version"] == "0.3.0" and written["notes"] == "Faster start\nNew icons"
              and list(written["platforms"]) == ["darwin-aarch64-app"], written)

        r = run([sys.executable, PUBLISH, "--package", package, "--version", "0.3.1",
                 "--url", f"{base}/x.tar.gz", "--secret-key", sec, "--notes", "x",
                 "--feed", os.path.join(work, "wrong.json")], stdin=subprocess.DEVNULL)
        check("publisher refuses a package of another version",
              r.returncode != 0 and "its VERSION says 0.3.0, not 0.3.1" in r.stderr
              and not os.path.exists(os.path.join(work, "wrong.json")), r.stderr)

        # VERSION as a launcher reads it: the version and one line end, no
        # more (a line written on Windows, a blank line after it).
        for name, stamp in (("crlf", b"0.3.0\r\n"), ("blank", b"0.3.0\n\n")):
            odd = os.path.join(work, f"odd-{name}.tar.gz")
            with tarfile.open(odd, "w:gz", format=tarfile.PAX_FORMAT) as tar:
                for member in ("brackenhue-launcher", "brackenhue-launcher/brackenhue"):
                    tar.add(os.path.join(site, "brackenhue-launcher", member.partition("/")[2]),
                            arcname=member, recursive=False)
                info = tarfile.TarInfo("brackenhue-launcher/VERSION")
                info.size, info.mode = len(stamp), 0o644
                tar.addfile(info, io.BytesIO(stamp))
            r = run([sys.executable, PUBLISH, "--package", odd, "--version", "0.3.0",
                     "--url", f"{base}/x.tar.gz", "--secret-key", sec, "--notes", "x",
                     "--feed", os.path.join(work, f"odd-{name}.json")], stdin=subprocess.DEVNULL)
            check(f"publisher refuses a package whose VERSION is not read as a version ({name})",
                  r.returncode != 0 and "its VERSION says " in r.stderr
                  and not os.path.exists(os.path.join(work, f"odd-{name}.json")), r.stderr)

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
