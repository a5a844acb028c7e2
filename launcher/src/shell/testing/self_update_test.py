#!/usr/bin/env python3
"""The page's launcher-update chip against the real update commands.

Runs the window harness (as window_test.py) with the real
launcher_update_check and launcher_update_install, a launcher bundle in a
temporary folder, a key made by Debian's minisign, packages made by
scripts/launcher_bundle.sh and a feed served from 127.0.0.1. Checks: the
window shows its page while a large work folder left by an interrupted
install is being removed (the removal held before its first change until
the test lets it go on), and the folder is gone after; the
page offers the feed's version on the chip, a long one cut; a package signed with another
key is refused, its text shown in error style, the chip enabled again and
the bundle untouched; with a good release the click replaces the bundle and
the window's process becomes the new bundle's launcher (a stand-in that
writes its arguments and its open descriptors, which must be only the
standard three). Saves a screenshot of the refusal.

Standard library only. Usage: self_update_test.py --harness PATH --screenshot PNG
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import time

from window_test import ORIGIN, run_session_test

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))))
BUNDLE = os.path.join(ROOT, "scripts", "launcher_bundle.sh")

STATUS = {
    "installDir": "/games/brackenhue", "defaultInstallDir": "/games/brackenhue",
    "channel": "stable", "store": "https://store", "storeIsDefault": True,
    "installed": None, "installedError": None, "busy": None, "playing": False,
    "launcherVersion": "0.2.1", "launcherNotice": None, "platform": "mac-arm64",
    "freeBytes": None, "trustedKeys": 1, "savedDir": "/saved",
}

READ = """
const chip = document.getElementById('launcherUpdate');
const message = document.getElementById('message');
return { chip: chip.hidden ? null : chip.textContent, chipDisabled: chip.disabled,
         message: message.hidden ? null : message.textContent,
         messageError: message.classList.contains('error') };
"""


class Feed:
    """A feed server on 127.0.0.1 whose answers the test sets per path."""

    def __init__(self):
        routes = self.routes = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the library's name
                body = routes.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def offer(self, version, package, signature_file):
        with open(package, "rb") as f:
            self.routes["/pkg/" + os.path.basename(package)] = f.read()
        with open(signature_file, "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        feed = {"version": version, "notes": "Faster start", "platforms": {"darwin-aarch64-app": {
            "url": f"{self.url}/pkg/{os.path.basename(package)}", "signature": signature}}}
        self.routes["/launcher/latest.json"] = json.dumps(feed).encode()


def run(args):
    r = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {r.stderr}")
    return r.stdout


def make_release(work, name, script, version):
    """A bundle package around a stand-in launcher `script`."""
    exe = os.path.join(work, name + "-exe")
    with open(exe, "w") as f:
        f.write(script)
    os.chmod(exe, 0o755)
    out = os.path.join(work, name)
    run(["bash", BUNDLE, exe, version, out])
    return out


def tree(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(folder, n)
            rel = os.path.relpath(p, root)
            out[rel] = open(p, "rb").read() if os.path.isfile(p) else "dir"
    return out


def flows(wd, checks, work, bundle, feed, keys, marker, screenshot):
    c = checks.check
    answer = ("const [c, a, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];"
              "window.__BRACKENHUE__.invoke('test_host_answer', {command: c, ok: a.ok,"
              " answer: a.text}).then(done, done);")
    wd.run_async(answer, "status", {"ok": True, "text": json.dumps(STATUS)})
    wd.run_async(answer, "check_update", {"ok": False, "text": "The build store cannot be reached"})
    wd.run_async(answer, "display_status", {"ok": False, "text": "no screens"})

    before = tree(os.path.dirname(bundle))
    # The longest version an install takes: the chip shows it cut, inside
    # the window.
    long_version = "1.0.0-" + "a" * 250
    feed.offer(long_version, keys["other_package"], keys["other_signature"])
    wd.session("POST", "/url", {"url": ORIGIN + "/index.html"})
    s = wd.wait_for("const s = (() => {" + READ + "})(); return s.chip && s;", timeout=60)
    fit = wd.run("const chip = document.getElementById('launcherUpdate');"
                 "const r = chip.getBoundingClientRect();"
                 "return {cut: chip.scrollWidth > chip.clientWidth, right: r.right,"
                 " width: window.innerWidth, overflow: getComputedStyle(chip).textOverflow};")
    c("a long offered version is shown cut on the chip, inside the window",
      s and s["chip"] == "Restart to update the launcher to " + long_version and fit["cut"]
      and fit["overflow"] == "ellipsis" and fit["right"] <= fit["width"], (s, fit))
    wd.run_async("const done = arguments[arguments.length - 1];"
                 "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    with open(screenshot.replace(".png", "-long-version.png"), "wb") as f:
        f.write(base64.b64decode(wd.session("GET", "/screenshot")))

    feed.offer("0.3.0", keys["other_package"], keys["other_signature"])
    wd.session("POST", "/url", {"url": ORIGIN + "/index.html"})
    s = wd.wait_for("const s = (() => {" + READ + "})();"
                    " return s.chip && s.chip.endsWith(' 0.3.0') && s;", timeout=60)
    c("the real check offers the feed's version on the chip",
      s and s["chip"] == "Restart to update the launcher to 0.3.0" and not s["chipDisabled"], s)

    # The feed's release is signed with another key.
    wd.run("document.getElementById('launcherUpdate').click(); return true;")
    s = wd.wait_for("const s = (() => {" + READ + "})();"
                    " return s.messageError && !s.chipDisabled && s;", timeout=120)
    c("another key's package is refused, shown in error style, chip enabled again",
      s and s["message"].startswith("The launcher update was signed with another key (")
      and s["chip"] == "Updating the launcher", s)
    c("the bundle is untouched", tree(os.path.dirname(bundle)) == before)
    wd.run_async("const done = arguments[arguments.length - 1];"
                 "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    with open(screenshot, "wb") as f:
        f.write(base64.b64decode(wd.session("GET", "/screenshot")))
    print(f"screenshot: {screenshot}", flush=True)

    # A good release: the click ends in the new launcher.
    feed.offer("0.3.0", keys["good_package"], keys["good_signature"])
    wd.run("document.getElementById('launcherUpdate').click(); return true;")
    fds_file = marker + ".fds"
    deadline = time.monotonic() + 120
    # ls writes its few lines at once when it ends.
    while not (os.path.exists(fds_file) and os.path.getsize(fds_file) > 0) \
            and time.monotonic() < deadline:
        time.sleep(0.1)
    args = open(marker).read().splitlines() if os.path.exists(marker) else None
    c("the window's process became the new launcher, with its arguments",
      args is not None and "--instance-folder" in args, args)
    c("the single-instance socket and lock were free for it",
      args is not None and args[:2] == ["socket free", "lock free"], args)
    # ls -l of the new launcher's descriptors: "... 3 -> /proc/123/fd".
    fds = {}
    if os.path.exists(fds_file):
        for line in open(fds_file).read().splitlines():
            if " -> " in line:
                left, target = line.split(" -> ", 1)
                fds[int(left.split()[-1])] = target
    c("the new launcher has none of the window's descriptors, only 0-2 and its own",
      sorted(fds)[:3] == [0, 1, 2] and all(
          target.startswith("/proc/") and target.endswith("/fd")
          for fd, target in fds.items() if fd > 2) and len(fds) == 4, fds)
    with open(os.path.join(bundle, "VERSION")) as f:
        version = f.read()
    c("the running bundle is the new one, nothing left beside it",
      version == "0.3.0\n" and os.listdir(os.path.dirname(bundle)) == ["brackenhue-launcher"],
      (version, os.listdir(os.path.dirname(bundle))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--screenshot", required=True)
    opts = ap.parse_args()
    if not shutil.which("minisign"):
        print("minisign not found (scripts/deps.sh installs it)")
        return 1

    def body(checks, session):
        work = session.work
        marker = os.path.join(work, "marker")
        old = make_release(work, "old", "#!/bin/sh\necho old\n", "0.2.1")
        # The new launcher notes its arguments, whether the old one let go of
        # the single-instance socket and lock before it started, and its open
        # descriptors.
        base = os.path.join(session.instance, "com.brackenhue.launcher.test")
        new = make_release(work, "new", (
            "#!/bin/sh\n"
            f"if [ -e '{base}.sock' ]; then s=held; else s=free; fi\n"
            f"if flock -n '{base}.lock' true; then l=free; else l=held; fi\n"
            f"printf '%s\\n' \"socket $s\" \"lock $l\" \"$@\" > '{marker}'\n"
            f"exec /bin/ls -l /proc/self/fd > '{marker}.fds'\n"), "0.3.0")
        app = os.path.join(work, "app")
        os.mkdir(app)
        bundle = os.path.join(app, "brackenhue-launcher")
        shutil.copytree(os.path.join(old, "brackenhue-launcher"), bundle)

        keys = {}
        for name in ("good", "other"):
            pub, sec = os.path.join(work, name + ".pub"), os.path.join(work, name + ".key")
            run(["minisign", "-G", "-W", "-p", pub, "-s", sec])
            package = os.path.join(new, "brackenhue-launcher-0.3.0.tar.gz")
            signature = os.path.join(work, name + ".minisig")
            run(["minisign", "-S", "-s", sec, "-m", package, "-x", signature])
            keys[name + "_pub"], keys[name + "_package"] = pub, package
            keys[name + "_signature"] = signature
        with open(keys["good_pub"], "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()

        # A work folder an interrupted install left beside the bundle, many
        # entries of a half-unpacked bundle in it.
        stale = os.path.join(app, ".brackenhue-launcher.update-Ab12Cd")
        os.makedirs(os.path.join(stale, "bundle"))
        for i in range(5000):
            open(os.path.join(stale, "bundle", f"f{i:05}"), "w").close()
        os.chmod(stale, 0o700)

        feed = Feed()
        feed.offer("0.3.0", keys["other_package"], keys["other_signature"])
        wd = session.start(opts.harness, {
            "BRACKENHUE_TEST_UPDATER_ENDPOINT": feed.url + "/launcher/latest.json",
            "BRACKENHUE_TEST_UPDATER_PUBKEY": pubkey,
            "BRACKENHUE_TEST_BUNDLE": bundle,
            "BRACKENHUE_TEST_HOLD_CLEANUP": "1",
        })
        wd.wait_for("return document.readyState === 'complete' && location.href", timeout=60)
        invoke = ("const done = arguments[arguments.length - 1];"
                  "window.__BRACKENHUE__.invoke(arguments[0], {}).then(done, e => done(String(e)));")
        held = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            held = wd.run_async(invoke, "test_cleanup_state")
            if held and held.get("held"):
                break
            time.sleep(0.1)
        checks.check("the page shows while the left work folder is being removed",
                     held == {"held": True} and os.path.isdir(stale), held)
        wd.run_async(invoke, "test_release_cleanup")
        deadline = time.monotonic() + 120
        while os.path.exists(stale) and time.monotonic() < deadline:
            time.sleep(0.1)
        checks.check("the left work folder is gone once let go", not os.path.exists(stale))
        flows(wd, checks, work, bundle, feed, keys, marker, os.path.abspath(opts.screenshot))
        wd.sid = None  # the window's process is gone: it became the new launcher

    return run_session_test("self-update window test", body)


if __name__ == "__main__":
    sys.exit(main())
