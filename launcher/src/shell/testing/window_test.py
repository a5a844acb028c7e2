#!/usr/bin/env python3
"""Drives the real launcher window under Xvfb through WebKit's WebDriver.

Starts Xvfb on a free display and WebKitWebDriver on a free loopback port;
the driver starts the window harness (the launcher's shell, window main and
page, plus test pages and a test command) with --automation. Checks:
the page loads its script, style, fonts and logo; the policy blocks an
inline script, an inline style and a font from another origin; a reply and
then events arrive in that order; every granted shell command answers (the
window, web-view and app getters against the real window and Xvfb's
screen, the path helpers, the page's own events) or, for what this shell
does not have, rejects with its key, as do the commands not granted;
navigation away is blocked; a second start exits 0 and leaves one
window. Saves a screenshot of the page and prints its path.

Standard library only. Usage: window_test.py --harness PATH --screenshot PNG
"""
import argparse
import base64
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ORIGIN = "brackenhue://localhost"


class WebDriverError(Exception):
    pass


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok - {name}", flush=True)
        else:
            self.failed += 1
            print(f"not ok - {name}: {detail}", flush=True)
        return ok


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(log):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_fd,),
        stdout=log,
        stderr=log,
    )
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read_fd], [], [], left)[0]:
            proc.kill()
            raise RuntimeError("Xvfb did not start")
        chunk = os.read(read_fd, 16)
        if not chunk:
            proc.kill()
            raise RuntimeError("Xvfb ended at start")
        number += chunk
    os.close(read_fd)
    return proc, ":" + number.decode().strip()


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(
            self.base + path, data=data, method=method, headers={"Content-Type": "application/json"}
        )
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.call("GET", "/status", timeout=5).get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            time.sleep(0.1)
        raise RuntimeError("WebKitWebDriver did not become ready")

    def new_session(self, binary, args):
        caps = {
            "capabilities": {
                "alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}
            }
        }
        self.sid = self.call("POST", "/session", caps, timeout=120)["sessionId"]

    def session(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.sid}{path}", body, timeout)

    def run(self, script, *args):
        return self.session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.session("POST", "/execute/async", {"script": script, "args": list(args)})

    def wait_for(self, script, timeout=30):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = self.run(script)
            if value:
                return value
            time.sleep(0.1)
        return value


PAGE_PROBE = """
const done = arguments[arguments.length - 1];
(async () => {
  const logo = document.querySelector('img.logo');
  if (!logo.complete) await new Promise((r) => logo.addEventListener('load', r, { once: true }));
  const fonts = {};
  for (const font of ['500 14px Montserrat', '800 16px "Montserrat Alternates"',
                      '600 12px "Brackenhue Sans"', '800 12px "Brackenhue Sans"']) {
    const faces = await document.fonts.load(font);
    fonts[font] = faces.length > 0 && faces.every((f) => f.status === 'loaded');
  }
  await document.fonts.ready;
  // The page's own policy: no inline script, no network request.
  const inline = document.createElement('script');
  inline.textContent = 'window.injected = true;';
  document.head.appendChild(inline);
  let fetched;
  try {
    await fetch('style.css');
    fetched = 'loaded';
  } catch (e) {
    fetched = 'blocked';
  }
  let answer;
  try {
    answer = await window.__BRACKENHUE__.invoke('check_update');
  } catch (e) {
    answer = e;
  }
  done({
    injected: window.injected === true,
    fetched,
    background: getComputedStyle(document.body).backgroundColor,
    headlineFont: getComputedStyle(document.getElementById('headline')).fontFamily,
    logo: [logo.naturalWidth, logo.naturalHeight],
    fonts,
    message: answer,
    shellFrozen: Object.isFrozen(window.__BRACKENHUE__),
  });
})().catch((e) => done({ error: String(e) }));
"""

DIALOGS = """
const [folder, done] = [arguments[0], arguments[arguments.length - 1]];
const shell = window.__BRACKENHUE__;
const answer = (response) => shell.invoke('test_answer_dialog', { response });
(async () => {
  const r = {};
  const question = ['Remove the game files from this computer?',
    { title: 'Uninstall brackenhue', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'Keep' }];
  let asked = shell.ask(...question);
  r.askSeen = await answer('ok');
  r.askOk = await asked;
  asked = shell.ask(...question);
  await answer('cancel');
  r.askCancel = await asked;
  const options = { directory: true, multiple: false, defaultPath: folder,
                    title: 'Install brackenhue in' };
  let opened = shell.open(options);
  r.openSeen = await answer('ok');
  r.openOk = await opened;
  opened = shell.open(options);
  await answer('cancel');
  r.openCancel = await opened;
  // A folder whose path is not UTF-8 is refused, not renamed.
  opened = shell.open(options);
  await shell.invoke('test_answer_dialog', { response: 'ok', select: arguments[1] });
  r.openNotUtf8 = await opened.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
  // A default path not made yet opens its nearest existing parent.
  opened = shell.open({ ...options, defaultPath: folder + '/not/made/yet' });
  r.openMissingSeen = await answer('cancel');
  await opened;
  r.info = shell.ask('Done', { title: 'Info', kind: 'info', okLabel: 'OK', cancelLabel: 'Back' });
  r.infoSeen = await answer('cancel');
  await r.info;
  delete r.info;
  done(r);
})().catch((e) => done({ error: String(e) }));
"""

REFUSALS = """
const done = arguments[arguments.length - 1];
const shell = window.__BRACKENHUE__;
const keys = ['plugin:dialog|save', 'plugin:window|set_title', 'plugin:window|set_size',
              'plugin:updater|check', 'plugin:app|exit', 'plugin:window|set_theme'];
Promise.all(keys.map((k) => shell.invoke(k, { title: 'changed' }).then(
  (v) => ({ key: k, resolved: v }),
  (e) => ({ key: k, type: typeof e, text: e })))).then(done);
"""

# Calls every granted shell command but the dialogs (tried above), with
# arguments where it needs them, and a few calls that must be refused.
GRANTED = """
const done = arguments[arguments.length - 1];
const shell = window.__BRACKENHUE__;
const call = (key, args) => shell.invoke(key, args === undefined ? {} : args).then(
  (value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const ARGS = {
  'plugin:path|basename': { path: '/a/b.txt', ext: '.txt' },
  'plugin:path|dirname': { path: '/a/b.txt' },
  'plugin:path|extname': { path: '/a/b.txt' },
  'plugin:path|is_absolute': { path: '/a' },
  'plugin:path|join': { paths: ['a', '../b', 'c/'] },
  'plugin:path|normalize': { path: '/a//./b/../c' },
  'plugin:path|resolve': { paths: ['x', 'y'] },
  'plugin:path|resolve_directory': { directory: 'appConfig', path: 'settings.json' },
  'plugin:window|monitor_from_point': { x: 10, y: 10 },
  'plugin:event|emit': { event: 'test-page-event', payload: { n: 1 } },
  'plugin:event|emit_to': { target: 'main', event: 'test-page-event', payload: { n: 2 } },
  'plugin:event|listen': { event: 'test-page-event' },
  'plugin:event|unlisten': { event: 'test-page-event', id: 0 },
};
(async () => {
  const events = [];
  await shell.listen('test-page-event', (e) => events.push(e.payload));
  const keys = await shell.invoke('test_granted_keys');
  const each = {};
  for (const key of keys) {
    // The toggle goes last, so that it cannot change what the getters see.
    if (key.startsWith('plugin:dialog|') || key === 'plugin:window|internal_toggle_maximize') {
      continue;
    }
    each[key] = await call(key, ARGS[key]);
  }
  const r = { keys, each };
  r.pointOff = await call('plugin:window|monitor_from_point', { x: -5, y: 100000 });
  r.emitElsewhere = await call('plugin:event|emit_to',
                               { target: 'other', event: 'test-page-event', payload: { n: 3 } });
  r.badEvent = await call('plugin:event|emit', { event: 'bad name' });
  r.noWindow = await call('plugin:window|title', { label: 'other' });
  r.mainTitle = await call('plugin:window|title', { label: 'main' });
  r.noArgs = await call('plugin:path|join', { path: 'a' });
  r.toggles = [await call('plugin:window|internal_toggle_maximize'),
               await call('plugin:window|internal_toggle_maximize')];
  await shell.invoke('test_host_calls');  // one more round trip after the events
  r.events = events;
  done(r);
})().catch((e) => done({ error: String(e) }));
"""

# What the shell cannot do on Linux: refused, naming the command.
UNAVAILABLE_FACILITIES = ("plugin:image|", "plugin:menu|", "plugin:resources|", "plugin:tray|")
UNAVAILABLE_KEYS = {
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:window|activity_name",
    "plugin:window|scene_identifier",
    # The harness runs without developer tools.
    "plugin:webview|internal_toggle_devtools",
}


def check_granted(checks, r, rect, work):
    """The answers of GRANTED in the window of WebDriver's `rect`, with
    HOME at `work`."""
    if "error" in r:
        checks.check("granted shell commands ran", False, r["error"])
        return
    each = r["each"]
    checks.check("the allow-list has 94 keys", len(r["keys"]) == 94, len(r["keys"]))
    for key, got in sorted(each.items()):
        if key.startswith(UNAVAILABLE_FACILITIES) or key in UNAVAILABLE_KEYS:
            checks.check(
                f"{key} refused with its key",
                not got["ok"] and f"command {key} is not available: " in got.get("error", ""),
                got,
            )
        else:
            checks.check(f"{key} answers", got["ok"], got)

    def value(key):
        return each.get(key, {}).get("value")

    size = {"width": rect["width"], "height": rect["height"]}
    position = {"x": rect["x"], "y": rect["y"]}
    expected = {
        "plugin:window|title": "brackenhue",
        "plugin:window|inner_size": size,
        "plugin:window|outer_size": size,  # no window manager, no frame
        "plugin:window|inner_position": position,
        "plugin:window|outer_position": position,
        "plugin:webview|webview_size": size,
        "plugin:webview|webview_position": {"x": 0, "y": 0},
        "plugin:window|scale_factor": 1,
        "plugin:window|theme": "dark",
        "plugin:window|is_visible": True,
        "plugin:window|is_decorated": True,
        "plugin:window|is_resizable": True,
        "plugin:window|is_maximizable": True,
        "plugin:window|is_minimizable": True,
        "plugin:window|is_closable": True,
        "plugin:window|is_enabled": True,
        "plugin:window|is_fullscreen": False,
        "plugin:window|is_minimized": False,
        "plugin:window|is_maximized": False,
        "plugin:window|is_always_on_top": False,
        "plugin:window|get_all_windows": ["main"],
        "plugin:webview|get_all_webviews": [{"label": "main", "windowLabel": "main"}],
        "plugin:app|name": "brackenhue Launcher",
        "plugin:app|version": "0.2.1",
        "plugin:app|identifier": "com.brackenhue.launcher.test",
        "plugin:app|bundle_type": None,
        "plugin:app|supports_multiple_windows": True,
        "plugin:path|basename": "b",
        "plugin:path|dirname": "/a",
        "plugin:path|extname": ".txt",
        "plugin:path|is_absolute": True,
        "plugin:path|join": "b/c/",
        "plugin:path|normalize": "/a/c",
        "plugin:path|resolve_directory": os.path.join(
            work, "Library/Application Support/com.brackenhue.launcher.test/settings.json"),
        "plugin:event|listen": None,
        "plugin:event|unlisten": None,
        "plugin:event|emit": None,
        "plugin:event|emit_to": None,
    }
    for key, want in expected.items():
        checks.check(f"{key} answers {want!r}", value(key) == want, each.get(key))
    focused = each.get("plugin:window|is_focused")
    checks.check("is_focused answers a boolean",
                 isinstance(value("plugin:window|is_focused"), bool), focused)
    version = value("plugin:app|shell_version")
    checks.check("shell_version is the web view's version",
                 isinstance(version, str) and re.fullmatch(r"\d+\.\d+\.\d+", version), version)
    resolved = value("plugin:path|resolve")
    checks.check("resolve starts at the working folder",
                 isinstance(resolved, str) and resolved.startswith("/")
                 and resolved.endswith("/x/y"), resolved)
    cursor = value("plugin:window|cursor_position")
    checks.check("cursor_position is a position",
                 isinstance(cursor, dict) and sorted(cursor) == ["x", "y"]
                 and all(isinstance(v, int) for v in cursor.values()), cursor)

    # Xvfb's one screen, 1280 x 1024.
    monitors = value("plugin:window|available_monitors")
    screen = monitors[0] if isinstance(monitors, list) and monitors else {}
    checks.check(
        "available_monitors lists the one screen",
        isinstance(monitors, list) and len(monitors) == 1
        and isinstance(screen.get("name"), str) and screen["name"]
        and screen.get("size") == {"width": 1280, "height": 1024}
        and screen.get("position") == {"x": 0, "y": 0}
        and screen.get("workArea") == {"position": {"x": 0, "y": 0},
                                       "size": {"width": 1280, "height": 1024}}
        and screen.get("scaleFactor") == 1,
        monitors,
    )
    for key in ("plugin:window|current_monitor", "plugin:window|primary_monitor",
                "plugin:window|monitor_from_point"):
        checks.check(f"{key} is that screen", value(key) == screen, each.get(key))
    checks.check("no screen at a point off the desktop",
                 r["pointOff"] == {"ok": True, "value": None}, r["pointOff"])

    checks.check("events the page sends reach its listeners, emit_to only its target",
                 r["events"] == [{"n": 1}, {"n": 2}], r["events"])
    checks.check("emit_to a window that does not exist answers null",
                 r["emitElsewhere"] == {"ok": True, "value": None}, r["emitElsewhere"])
    for name, got, text in (
        ("an event name with a blank", r["badEvent"], "command plugin:event|emit: event names"),
        ("a window label that does not exist", r["noWindow"],
         'command plugin:window|title: no window is labelled "other"'),
        ("a path command without its arguments", r["noArgs"],
         "command plugin:path|join: `paths` must be a list of texts"),
    ):
        checks.check(f"{name} is refused",
                     not got["ok"] and str(got.get("error", "")).startswith(text), got)
    checks.check("window commands take a label",
                 r["mainTitle"] == {"ok": True, "value": "brackenhue"}, r["mainTitle"])
    checks.check("internal_toggle_maximize answers",
                 r["toggles"] == [{"ok": True, "value": None}] * 2, r["toggles"])


def set_window_rect(wd, rect):
    """Asks WebDriver to move or resize the window (it may refuse), lets the
    window settle, and answers where it is now."""
    try:
        wd.session("POST", "/window/rect", rect)
    except WebDriverError:
        pass
    time.sleep(0.5)
    return wd.session("GET", "/window/rect")


def start_session(harness, work, instance, log, procs, extra_env=None, extra_args=()):
    """Starts Xvfb, WebKitWebDriver and a WebDriver session of the harness
    with a private HOME under `work`. Records each started part in `procs`
    ("xvfb", "driver", "wd") as it goes, so the tear-down stops what did
    start when a later step fails. `extra_args` follow the harness's own.
    Answers the WebDriver and the harness's environment."""
    procs["xvfb"], display = start_xvfb(log)
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        # No session bus here: GTK's settings stay in memory.
        "GSETTINGS_BACKEND": "memory",
        "HOME": work,
        "XDG_DATA_HOME": os.path.join(work, "data"),
        "XDG_CACHE_HOME": os.path.join(work, "cache"),
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
    })
    env.update(extra_env or {})
    env.pop("XDG_RUNTIME_DIR", None)
    port = free_port()
    procs["driver"] = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                       stdout=log, stderr=log)
    wd = procs["wd"] = WebDriver(port)
    wd.wait_ready()
    wd.new_session(os.path.abspath(harness), ["--instance-folder", instance, *extra_args])
    return wd, env


def stop_processes(wd, procs, log, log_path, checks):
    """Ends the WebDriver session and the processes the test started, closes
    their log, and prints it when a check failed."""
    if wd and wd.sid:
        try:
            wd.call("DELETE", f"/session/{wd.sid}", timeout=30)
        except Exception:  # noqa: BLE001
            pass
    for proc in procs:
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
    log.close()
    if checks.failed:
        print(f"--- log of Xvfb, WebKitWebDriver and the harness ({log_path}):")
        with open(log_path, "rb") as f:
            sys.stdout.write(f.read().decode(errors="replace")[-20000:])


class Session:
    """What run_session_test hands its body: the work folder (the program's
    HOME), the instance folder in it, the processes' log, and start()."""

    def __init__(self, work, log):
        self.work = work
        self.instance = os.path.join(work, "instance")
        os.mkdir(self.instance, 0o700)
        self.log = log
        self.env = None  # the program's environment, once started
        self.procs = {}  # what start_session started, for the tear-down

    def start(self, program, extra_env=None, extra_args=()):
        """Starts the session of `program` (start_session); answers the
        WebDriver."""
        wd, self.env = start_session(program, self.work, self.instance, self.log, self.procs,
                                     extra_env, extra_args)
        return wd


def run_session_test(name, body):
    """The frame of a test that drives a program's window: checks that Xvfb
    and WebKitWebDriver are there, makes a work folder, and calls
    body(checks, session) with a Session in it. An exception is a failed
    check. Then stops what was started, removes the work folder unless a
    check failed or KEEP_WINDOW_TEST is set, prints the tally and answers
    the exit status."""
    for tool in ("Xvfb", "WebKitWebDriver"):
        if not shutil.which(tool):
            print(f"{tool} not found (scripts/deps.sh installs it)")
            return 1
    checks = Checks()
    work = tempfile.mkdtemp(prefix=f"brackenhue-{name.replace(' ', '-')}-")
    log_path = os.path.join(work, "processes.log")
    log = open(log_path, "wb")
    session = Session(work, log)
    procs = session.procs  # what was started, for the tear-down
    try:
        body(checks, session)
    except Exception as e:  # noqa: BLE001 - report any failure as a failed check
        checks.check(f"{name} ran to the end", False, repr(e))
    finally:
        stop_processes(procs.get("wd"), (procs.get("driver"), procs.get("xvfb")), log, log_path,
                       checks)
        if not checks.failed:
            if os.environ.get("KEEP_WINDOW_TEST"):
                print(f"kept the work folder: {work}")
            else:
                shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--screenshot", required=True)
    opts = ap.parse_args()

    def body(checks, session):
        work, instance, log = session.work, session.instance, session.log
        wd = session.start(opts.harness)
        env = session.env

        # The launcher page with its script, style, fonts and logo.
        url = wd.wait_for(
            "return document.readyState === 'complete' && location.href", timeout=60
        )
        checks.check("window main opens index.html", url == ORIGIN + "/index.html", url)
        # The page script draws once the status answers: script one and
        # open the page again.
        wd.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__BRACKENHUE__.invoke('test_host_answer', {command: 'status', ok: true,"
            " answer: JSON.stringify({installDir: '/games/brackenhue', channel: 'stable',"
            " store: 'https://store', storeIsDefault: true, installed: null,"
            " installedError: null, busy: null, playing: false, launcherVersion: '0.2.1',"
            " launcherNotice: null, freeBytes: null, savedDir: '/saved'})}).then(done, done);"
        )
        wd.session("POST", "/url", {"url": ORIGIN + "/index.html"})
        drawn = wd.wait_for(
            "return document.getElementById('launcherVersion').textContent"
        )
        probe = wd.run_async(PAGE_PROBE)
        checks.check("page script (module) ran", drawn == "Launcher 0.2.1", drawn)
        checks.check(
            "style sheet applied (background #0c0f0e)",
            probe.get("background") == "rgb(12, 15, 14)",
            probe.get("background"),
        )
        checks.check("logo loaded at 1593 x 400", probe.get("logo") == [1593, 400], probe.get("logo"))
        fonts = probe.get("fonts") or {}
        checks.check(
            "all four font faces loaded", len(fonts) == 4 and all(fonts.values()), fonts
        )
        checks.check(
            "a launcher command answers through the bridge",
            probe.get("message") == "check_update is not available in this build yet",
            probe.get("message"),
        )
        checks.check("the shell's global object is frozen", probe.get("shellFrozen") is True, probe)
        checks.check("index.html policy blocks an inline script", probe.get("injected") is False, probe)
        checks.check("index.html policy blocks network requests", probe.get("fetched") == "blocked", probe)
        # Let the page paint what the probe saw before taking its picture.
        wd.run_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
        )
        time.sleep(1.0)
        shot = wd.session("GET", "/screenshot")
        os.makedirs(os.path.dirname(os.path.abspath(opts.screenshot)), exist_ok=True)
        with open(opts.screenshot, "wb") as f:
            f.write(base64.b64decode(shot))
        print(f"screenshot of the launcher window: {os.path.abspath(opts.screenshot)}", flush=True)

        # Window main: 980 x 740, and no smaller than 760 x 560.
        rect = wd.session("GET", "/window/rect")
        checks.check(
            "window opens at 980 x 740", (rect["width"], rect["height"]) == (980, 740), rect
        )
        rect = set_window_rect(wd, {"width": 500, "height": 400})
        checks.check(
            "window cannot be made smaller than 760 x 560",
            rect["width"] >= 760 and rect["height"] >= 560,
            rect,
        )
        rect = set_window_rect(wd, {"width": 1200, "height": 900})
        checks.check(
            "window can be enlarged", (rect["width"], rect["height"]) == (1200, 900), rect
        )

        # The bridge test page.
        wd.session("POST", "/url", {"url": ORIGIN + "/test/bridge.html"})
        ready = wd.wait_for("return window.bridgeReady || window.bridgeError || false")
        checks.check("test page subscribed to its events", ready is True, ready)
        log_entries = wd.wait_for(
            "return window.bridgeLog && window.bridgeLog.length >= 21 && window.bridgeLog"
        )
        expected = ["reply:7"] + [f"event:{i}" for i in range(20)]
        checks.check(
            "reply first, then the events in the order sent", log_entries == expected, log_entries
        )
        answer = wd.run("return window.pingAnswer")
        checks.check(
            "arguments and answer travel as data",
            answer == {"n": 7, "text": 'a "quoted" </script> text'},
            answer,
        )

        csp = wd.run(
            """
            return {
              inlineRan: window.inlineRan === true,
              styled: getComputedStyle(document.getElementById('styled')).color,
              attr: getComputedStyle(document.getElementById('attr')).color,
              violations: window.violations,
            };"""
        )
        foreign = wd.run_async(
            """
            const done = arguments[arguments.length - 1];
            document.fonts.load('16px Foreign').then(
              (faces) => done(faces.map((f) => f.status)), (e) => done(['rejected']));"""
        )
        csp = dict(csp, violations=wd.run("return window.violations"))
        directives = [v["directive"] for v in csp["violations"]]
        checks.check("inline script blocked", not csp["inlineRan"], csp)
        checks.check(
            "inline style element blocked",
            csp["styled"] != "rgb(255, 0, 0)" and any(d.startswith("style-src") for d in directives),
            csp,
        )
        checks.check("style attribute blocked", csp["attr"] != "rgb(255, 0, 0)", csp)
        checks.check(
            "font from another origin blocked",
            "loaded" not in foreign
            and any(
                d.startswith("font-src") and v["blocked"].startswith("http://127.0.0.1:9")
                for d, v in zip(directives, csp["violations"])
            ),
            {"faces": foreign, "violations": csp["violations"]},
        )
        checks.check(
            "inline script reported as a violation",
            any(d.startswith("script-src") for d in directives),
            directives,
        )

        latin1 = os.path.join(os.fsencode(work), b"caf\xe9")
        os.mkdir(latin1)
        dialogs = wd.run_async(DIALOGS, work, latin1.hex())
        checks.check(
            "ask shows a two-button warning",
            dialogs.get("askSeen")
            == {
                "dialog": "message",
                "title": "Uninstall brackenhue",
                "text": "Remove the game files from this computer?",
                "warning": True,
                "buttons": ["Keep", "Uninstall"],
                "enter": "Keep",
            },
            dialogs,
        )
        checks.check(
            "a question that does not warn answers OK on Enter",
            (dialogs.get("infoSeen") or {}).get("enter") == "OK",
            dialogs,
        )
        checks.check(
            "ask answers true for OK, false for cancel",
            dialogs.get("askOk") is True and dialogs.get("askCancel") is False,
            dialogs,
        )
        checks.check(
            "open shows a folder picker at the default path",
            dialogs.get("openSeen")
            == {"dialog": "open", "title": "Install brackenhue in", "folders": True, "current": work},
            dialogs,
        )
        checks.check(
            "open refuses a folder whose path is not UTF-8",
            dialogs.get("openNotUtf8")
            == {"rejected": "The path of the picked folder is not valid UTF-8 text: rename the "
                            "folder or pick another one"},
            dialogs,
        )
        checks.check(
            "open shows the nearest existing parent of a default path not made yet",
            (dialogs.get("openMissingSeen") or {}).get("current") == work,
            dialogs,
        )
        checks.check(
            "open answers the folder, or null when cancelled",
            dialogs.get("openOk") == work and dialogs.get("openCancel") is None,
            dialogs,
        )

        refusals = wd.run_async(REFUSALS)
        for r in refusals:
            checks.check(
                f"{r['key']} refused with its key",
                r.get("type") == "string" and r["key"] in r.get("text", ""),
                r,
            )
        title = wd.run("return document.title")
        checks.check("page title unchanged", title == "bridge test", title)

        # Off the desktop's corner, so that positions show where it is.
        rect = set_window_rect(wd, {"x": 30, "y": 20})
        checks.check("window moved", (rect["x"], rect["y"]) == (30, 20), rect)
        check_granted(checks, wd.run_async(GRANTED), rect, work)

        # Navigation away from the page origin, and new windows, are refused.
        wd.run("location.href = 'http://127.0.0.1:9/elsewhere'; return true;")
        opened = wd.run("return window.open('brackenhue://localhost/index.html') === null")
        time.sleep(1.0)
        here = wd.session("GET", "/url")
        checks.check("navigation away blocked", here == ORIGIN + "/test/bridge.html", here)
        checks.check("new window refused", opened is True, opened)

        # A second start: no display needed, hands over, ends with 0.
        env2 = dict(env)
        env2.pop("DISPLAY", None)
        second = subprocess.run(
            [opts.harness, "--instance-folder", instance, "second-start-arg"],
            env=env2,
            stdout=log,
            stderr=log,
            timeout=60,
        )
        checks.check("second start exits with status 0", second.returncode == 0, second.returncode)
        starts = wd.wait_for("return window.secondStarts.length > 0 && window.secondStarts")
        checks.check(
            "running window heard the hand-over",
            starts == [{"args": ["second-start-arg"]}],
            starts,
        )
        handles = wd.session("GET", "/window/handles")
        checks.check("one window after the second start", len(handles) == 1, handles)

        # Closing the window ends the program in order.
        subprocess.run(
            [opts.harness, "--instance-folder", instance, "test-close"],
            env=env2,
            stdout=log,
            stderr=log,
            timeout=60,
        )
        exit_file = os.path.join(instance, "harness-exit")
        deadline = time.monotonic() + 30
        while not os.path.exists(exit_file) and time.monotonic() < deadline:
            time.sleep(0.1)
        status = open(exit_file).read().strip() if os.path.exists(exit_file) else None
        checks.check("closing the window ends the program with 0", status == "0", status)
        wd.sid = None  # the browser is gone with its window

    return run_session_test("window test", body)


if __name__ == "__main__":
    sys.exit(main())
