#!/usr/bin/env python3
"""Drives the launcher page's own script in the real window.

Uses the window harness under Xvfb and WebKitWebDriver (as window_test.py)
with a scripted host: the test sets what each launcher command answers
(test_host_answer), reads the calls the page made (test_host_calls), sends
the host's events (test_emit) and answers the native dialogs
(test_answer_dialog). Checks the page's main flows: status drawn, the
check's states and error headlines, Play while a check is under way, job
progress and job-done (never the ended job drawn as running), free space
read again on focus, long texts wrapped, channel switch, folder change,
the uninstall question, the display choice and Play, a double click on
a start; the install changed by another program (every refresh drops what
was said about the old one and checks once per change), damaged files
(never Ready to play; Repair, Resume), Play while the game runs, started
another way (its refusal lasts as long as that run), and keys on the
button that starts a job. Saves screenshots of a few states.

Standard library only. Usage: page_test.py --harness PATH --screenshots DIR
"""
import argparse
import base64
import json
import os
import sys
import time

from window_test import ORIGIN, run_session_test

# Reads what the page shows, as one object.
READ = """
const $ = (id) => document.getElementById(id);
const text = (id) => $(id).textContent;
const facts = [];
const items = Array.from($('facts').children);
for (let i = 0; i + 1 < items.length; i += 2) facts.push([items[i].textContent, items[i + 1].textContent]);
return {
  version: text('launcherVersion'), kicker: text('kicker'), headline: text('headline'),
  primary: text('primary'), primaryDisabled: $('primary').disabled,
  secondary: $('secondary').hidden ? null : text('secondary'),
  facts,
  notes: $('notes').hidden ? null : text('notes'),
  notesElements: $('notes').children.length,
  message: $('message').hidden ? null : text('message'),
  messageError: $('message').classList.contains('error'),
  progress: $('progress').hidden ? null : {
    phase: text('phase'), pct: text('pct'), numbers: text('numbers'), fill: $('fill').style.width },
  rail: Array.from($('rail').children).map((s) => s.className),
  railWidths: Array.from($('rail').children).map((s) => s.style.width),
  chip: $('launcherUpdate').hidden ? null : text('launcherUpdate'),
  // Texts that run past their box or the card's right edge.
  overflowing: ['headline', 'message', 'notes'].filter((id) => {
    const e = $(id);
    if (e.hidden) return false;
    const card = e.closest('.card').getBoundingClientRect();
    return e.scrollWidth > e.clientWidth || e.getBoundingClientRect().right > card.right;
  }),
  dir: text('dir'), space: text('space'), saved: text('saved'), filesHint: text('filesHint'),
  storeRow: !$('storeRow').hidden, store: text('store'),
  channels: Array.from(document.querySelectorAll('[data-channel]')).map(
    (b) => [b.dataset.channel, b.getAttribute('aria-checked'), b.disabled]),
  changeDisabled: $('changeDir').disabled, verifyDisabled: $('verify').disabled,
  uninstallDisabled: $('uninstall').disabled,
  display: $('displayRow').hidden ? null : {
    screens: Array.from($('screen').options).map((o) => [o.value, o.text, o.selected]),
    mode: $('mode').value,
    sizes: Array.from($('resolution').options).map((o) => [o.value, o.text, o.selected]),
    disabled: [$('screen').disabled, $('mode').disabled, $('resolution').disabled],
    warn: !$('modeWarn').hidden, hint: text('displayHint'), tip: $('resolution').title },
};
"""

CALL = """
const [command, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
window.__BRACKENHUE__.invoke(command, args).then(
  (v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e) }));
"""

STATUS = {
    "installDir": "/games/brackenhue",
    "defaultInstallDir": "/games/brackenhue",
    "channel": "stable",
    "store": "file:///srv/store",
    "storeIsDefault": False,
    "installed": None,
    "installedError": None,
    "busy": None,
    "playing": False,
    "launcherVersion": "0.2.1",
    "launcherNotice": None,
    "platform": "mac-arm64",
    "freeBytes": 5_000_000_000,
    "trustedKeys": 1,
    "savedDir": "/home/player/Library/Application Support/brackenhue/Saved",
}
INSTALLED = {
    "buildId": "b-100",
    "channel": "stable",
    "installedAt": "2026-03-05T12:00:00.000Z",
    "files": 1234,
    "bytes": 1500,
}
OFFER = {
    "buildId": "b-101",
    "seq": 101,
    "publishedAt": "2026-03-06T12:00:00Z",
    "notes": "<b>Faster</b> greens\nNew course",
    "upToDate": False,
    "installedBuild": None,
    "totalBytes": 3_000_000_000,
    "downloadBytes": 2_500_000_000,
    "downloadChunks": 1234,
    "stageBytes": 3_000_000_000,
    "stageFiles": 10,
    "reuseBytes": 500_000_000,
    "needBytes": 3_000_000_000,
    "channelFallback": False,
}
# The offer as the host makes it for the INSTALLED build.
OFFER_FOR_INSTALLED = dict(OFFER, installedBuild=INSTALLED["buildId"])
DISPLAY = {
    "screens": [
        {
            "id": "1", "index": 0, "name": "Built-in", "size": [2560, 1600],
            "workArea": [2560, 1500], "primary": True,
            "fullscreenSizes": [[2560, 1600], [1920, 1200]],
            "windowSizes": [[2048, 1280], [1280, 800]],
        },
        {
            "id": "3", "index": 1, "name": "Studio", "size": [1920, 1080],
            "workArea": [1920, 1040], "primary": False,
            "fullscreenSizes": [[1920, 1080]], "windowSizes": [[1600, 900]],
        },
    ],
    "current": {"screenId": "1", "screenIndex": 0, "mode": "windowed", "size": [1500, 1000]},
    "source": "saved",
}


class Page:
    def __init__(self, wd):
        self.wd = wd

    def call(self, command, args=None):
        return self.wd.run_async(CALL, command, args if args is not None else {})

    def answer(self, command, value=None, error=None, hold=False):
        # With hold, the calls wait for release(), as a slow host's would.
        ok = error is None
        r = self.call(
            "test_host_answer",
            {"command": command, "ok": ok, "answer": json.dumps(value) if ok else error,
             "hold": hold},
        )
        assert "error" not in r, r

    def release(self, command, count=None):
        # The held calls of `command`, or the oldest `count` of them.
        args = {"command": command} if count is None else {"command": command, "count": count}
        return self.call("test_host_release", args)["ok"]

    def emit(self, event, payload):
        self.call("test_emit", {"event": event, "payload": json.dumps(payload)})

    def calls(self):
        return self.call("test_host_calls")["ok"]

    def names(self):
        return [c["command"] for c in self.calls()]

    def read(self):
        return self.wd.run(READ)

    def wait(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        state = self.read()
        while not predicate(state) and time.monotonic() < deadline:
            time.sleep(0.05)
            state = self.read()
        return state

    def settle(self):
        # Lets the page finish its chains of commands.
        time.sleep(0.4)

    def open(self, status, offer=None, offer_error=None, display=DISPLAY, update=None,
             hold_check=False):
        self.release("check_update")  # a check the last page left waiting
        self.answer("status", status)
        if offer_error is not None:
            self.answer("check_update", error=offer_error, hold=hold_check)
        else:
            self.answer("check_update", offer, hold=hold_check)
        if display is None:
            self.answer("display_status", error="no screens")
        else:
            self.answer("display_status", display)
        self.answer("launcher_update_check", update)
        for command in ("start_job", "stop_job", "launch_game", "set_channel", "set_install_dir",
                        "set_display", "launcher_update_install"):
            self.answer(command, None)
        self.wd.session("POST", "/url", {"url": ORIGIN + "/index.html"})
        self.wait(lambda s: s["version"] == "Launcher 0.2.1")
        self.settle()
        self.calls()

    def click(self, selector):
        self.wd.run("document.querySelector(arguments[0]).click(); return true;", selector)

    def focus_window(self):
        self.wd.run("window.dispatchEvent(new Event('focus')); return true;")

    def keys(self, *steps):
        # Real key events on the focused element: ("down", key), ("up", key)
        # or ("pause", ms).
        actions = []
        for kind, value in steps:
            if kind == "pause":
                actions.append({"type": "pause", "duration": value})
            else:
                actions.append({"type": "keyDown" if kind == "down" else "keyUp", "value": value})
        self.wd.session("POST", "/actions",
                        {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def select(self, element_id, value):
        self.wd.run(
            "const s = document.getElementById(arguments[0]); s.value = arguments[1];"
            "s.dispatchEvent(new Event('change')); return true;",
            element_id,
            value,
        )

    def screenshot(self, path):
        self.wd.run_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
        )
        time.sleep(0.5)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.wd.session("GET", "/screenshot")))
        print(f"screenshot: {path}", flush=True)


def progress(phase, done, total, items_done, items_total, job="update"):
    return {"job": job, "phase": phase, "done": done, "total": total,
            "itemsDone": items_done, "itemsTotal": items_total, "detail": ""}


def flows(page, checks, shots, work):
    c = checks.check

    # A fresh folder with a build on offer, and a launcher update.
    page.open(STATUS, OFFER, update={"version": "0.3.0", "notes": None})
    s = page.read()
    c("status drawn: version, folder, space, saved data, store",
      (s["version"], s["dir"], s["space"], s["saved"], s["storeRow"], s["store"])
      == ("Launcher 0.2.1", "/games/brackenhue", "5.00 GB free on this drive",
          STATUS["savedDir"], True, "file:///srv/store"), s)
    c("offer state: install headline and button",
      (s["kicker"], s["headline"], s["primary"], s["primaryDisabled"], s["secondary"])
      == ("Stable", "Install brackenhue", "Install", False, None), s)
    c("offer facts", s["facts"] == [
        ["Build", "b-101 · published 6 Mar 2026"],
        ["Download", "2.50 GB in 1,234 pieces"],
        ["Reused", "500.0 MB already on this drive"],
        ["Space", "3.00 GB needed while updating · 5.00 GB free"]], s["facts"])
    c("release notes shown as text", s["notes"] == OFFER["notes"] and s["notesElements"] == 0, s)
    c("rail idle with tapering segments", s["rail"] == [""] * 5
      and s["railWidths"] == ["22px", "19.25px", "16.5px", "13.75px", "11px"], s)
    c("launcher update chip", s["chip"] == "Restart to update the launcher to 0.3.0", s["chip"])
    c("settings buttons without an install",
      (s["changeDisabled"], s["verifyDisabled"], s["uninstallDisabled"], s["filesHint"])
      == (False, True, True, "Not installed."), s)
    c("display row drawn", s["display"] == {
        "screens": [["0", "Built-in (main)", True], ["1", "Studio", False]],
        "mode": "windowed",
        "sizes": [["2048x1280", "2048 × 1280", False], ["1500x1000", "1500 × 1000", True],
                  ["1280x800", "1280 × 800", False]],
        "disabled": [False, False, False], "warn": False,
        "hint": "Applies at the next Play. The game's Graphics tab shares these.", "tip": ""},
      s["display"])
    page.screenshot(os.path.join(shots, "page-offer.png"))

    # Install: the job is followed, progress drawn, speed after 1.5 s.
    page.click("#primary")
    s = page.wait(lambda s: s["headline"] == "Installing")
    calls = page.calls()
    c("Install starts the update job",
      {"command": "start_job", "args": {"job": "update"}} in calls, calls)
    c("busy: Starting, Pause, rail on its first segment",
      s["progress"] and s["progress"]["phase"] == "Starting" and s["primary"] == "Pause"
      and s["rail"] == ["now", "", "", "", ""] and s["channels"][0][2] is True, s)
    first_report = time.monotonic()
    page.emit("job", progress("downloading", 999, 1000, 1, 1234))
    s = page.wait(lambda s: s["progress"] and s["progress"]["phase"].startswith("Downloading"))
    c("download progress drawn", s["progress"] == {
        "phase": "Downloading 1 of 1,234 pieces", "pct": "99%",
        "numbers": "999 B of 1.0 kB", "fill": "99.9%"} and s["rail"] == ["done", "now", "", "", ""],
      s)
    page.emit("job", progress("downloading", 999_950, 10**9, 2, 1234))
    s = page.wait(lambda s: "1.00 GB" in s["progress"]["numbers"])
    # The page measures real time; on a loaded machine more than 1.5 s may
    # already have passed, and then a speed is right.
    if time.monotonic() - first_report < 1.0:
        c("no speed within 1.5 s", s["progress"]["numbers"] == "1000.0 kB of 1.00 GB",
          s["progress"])
    time.sleep(1.7)
    page.emit("job", progress("downloading", 400_999_950, 10**9, 3, 1234))
    s = page.wait(lambda s: "400.0" in s["progress"]["numbers"])
    nums = s["progress"]["numbers"]
    c("speed and time left after 1.5 s",
      nums.startswith("401.0 MB of 1.00 GB · ") and "/s · about " in nums and nums.endswith(" left"),
      nums)
    page.emit("job", progress("assembling", 10, 100, 0, 10))
    s = page.wait(lambda s: s["progress"]["phase"].startswith("Writing"))
    c("a new phase restarts the speed estimate",
      s["progress"]["numbers"] == "10 B of 100 B" and s["rail"] == ["done", "done", "now", "", ""],
      s["progress"])
    page.emit("job", progress("committing", 0, 10, 0, 10))
    s = page.wait(lambda s: s["progress"]["phase"] == "Finishing")
    c("no pause while committing", s["primaryDisabled"] is True, s)
    page.screenshot(os.path.join(shots, "page-busy.png"))

    # The job ends; the next check fails to download.
    page.answer("check_update", error="download failed: connection refused")
    page.emit("job-done", {"job": "update", "ok": True, "cancelled": False,
                           "message": "Installed b-101", "bad": []})
    s = page.wait(lambda s: s["headline"] == "Cannot reach the build store")
    page.settle()
    names = page.names()
    c("job-done message, then a fresh status, a check and the status",
      s["message"] == "Installed b-101" and not s["messageError"]
      and names[:3] == ["status", "check_update", "status"], (s["message"], names))
    c("failed check: Try again", s["primary"] == "Try again" and not s["primaryDisabled"]
      and s["rail"] == [""] * 5 and s["progress"] is None, s)

    # Try again: the channel has no build.
    page.answer("check_update", error="ue5/channels/stable/mac-arm64.json is not in the store")
    page.call("test_emit", {"event": "job-done", "payload": json.dumps(
        {"job": "update", "ok": False, "cancelled": False, "message": "", "bad": []})})
    s = page.wait(lambda s: s["headline"] == "No build on this channel yet")
    c("NotFound headline, error text in error style",
      s["message"] == "ue5/channels/stable/mac-arm64.json is not in the store"
      and s["messageError"], s)
    page.calls()
    page.click("#primary")
    page.settle()
    c("Try again checks again", page.names()[:2] == ["check_update", "status"])

    # Not enough room for the offer; space freed while the window was away.
    page.open(dict(STATUS, freeBytes=1_000_000), OFFER)
    s = page.read()
    c("no room: Install disabled with the space message, a new check offered",
      s["primaryDisabled"] and s["messageError"] and s["message"]
      == "Not enough free space: 3.00 GB needed, 1.0 MB free. Free some space or pick another folder."
      and s["secondary"] == "Check again", s)
    page.click("#secondary")
    page.settle()
    c("Check again checks and reads the status", page.names()[:2] == ["check_update", "status"])
    page.answer("status", STATUS)
    page.wd.run("window.dispatchEvent(new Event('focus')); return true;")
    s = page.wait(lambda s: not s["primaryDisabled"], timeout=5)
    c("focus reads the status again: freed space enables Install and ends the message",
      (s["primary"], s["primaryDisabled"], s["message"], s["secondary"], s["space"],
       s["facts"][-1][1])
      == ("Install", False, None, None, "5.00 GB free on this drive",
          "3.00 GB needed while updating · 5.00 GB free"), s)
    c("focus reads the status and the screens", page.names()[:2] == ["status", "display_status"])
    page.open(dict(STATUS, freeBytes=None), OFFER)
    s = page.read()
    c("free space unknown: Install enabled",
      not s["primaryDisabled"] and s["facts"][-1][1].endswith("free space unknown")
      and s["space"] == "", s)

    # The channel fallback notice; the folder change through the picker.
    page.open(dict(STATUS, installDir=work), dict(OFFER, channelFallback=True, notes=None))
    s = page.read()
    c("channel fallback notice in plain style",
      s["message"] == "There is no Stable build yet, so the launcher moved to Beta. "
      "Pick Stable under Channel to wait for one." and not s["messageError"]
      and s["notes"] is None, s)
    page.answer("check_update", dict(OFFER, notes=None))
    page.click("#changeDir")
    seen = page.call("test_answer_dialog", {"response": "ok"})["ok"]
    page.settle()
    calls = page.calls()
    c("folder picker at the install folder",
      seen == {"dialog": "open", "title": "Install brackenhue in", "folders": True,
               "current": work}, seen)
    c("the picked folder gets the product folder, then a check",
      calls[:2] == [{"command": "set_install_dir", "args": {"path": work + "/brackenhue"}},
                    {"command": "check_update", "args": {}}], calls)
    s = page.read()
    c("a folder change clears the message", s["message"] is None, s)
    # The product folder is kept when picked itself, added otherwise, after
    # a backslash when the path has one.
    for name, expected in (("Brackenhue", "Brackenhue"),
                           ("brackenhue-old", "brackenhue-old/brackenhue"),
                           ("games\\stuff", "games\\stuff\\brackenhue")):
        folder = os.path.join(work, name)
        os.makedirs(folder, exist_ok=True)
        page.open(dict(STATUS, installDir=folder), dict(OFFER, notes=None))
        page.click("#changeDir")
        page.call("test_answer_dialog", {"response": "ok"})
        page.settle()
        calls = page.calls()
        c(f"picked {name!r} installs into {expected!r}",
          calls[:1] == [{"command": "set_install_dir", "args": {"path": os.path.join(work, expected)}}],
          calls)

    # A folder change: the old folder's offer goes at once, and the card
    # checks until the new folder's check answers.
    moved = os.path.join(work, "elsewhere")
    os.makedirs(moved, exist_ok=True)
    page.open(dict(STATUS, installDir=moved), dict(OFFER, notes=None), display=None)
    page.answer("status", dict(STATUS, installDir=moved + "/brackenhue"))
    page.answer("check_update", dict(OFFER, notes=None, downloadBytes=7_000_000), hold=True)
    page.click("#changeDir")
    page.call("test_answer_dialog", {"response": "ok"})
    s = page.wait(lambda s: s["dir"] == moved + "/brackenhue", timeout=5)
    page.settle()
    s = page.read()
    c("a folder change drops the old folder's offer until its check answers",
      (s["headline"], s["primary"], s["primaryDisabled"], s["facts"], s["notes"])
      == ("Checking for updates", "Checking", True, [], None), s)
    page.release("check_update")
    s = page.wait(lambda s: s["headline"] == "Install brackenhue", timeout=5)
    c("then the new folder's offer", ["Download", "7.0 MB in 1,234 pieces"] in s["facts"], s)

    # The launcher update chip: a failed install shows its error and lets
    # the player try again.
    page.open(STATUS, OFFER, update={"version": "0.3.0", "notes": None})
    page.answer("launcher_update_install", error="The update could not be verified")
    page.click("#launcherUpdate")
    s = page.wait(lambda s: s["message"] == "The update could not be verified")
    enabled = page.wd.run("return !document.getElementById('launcherUpdate').disabled")
    c("failed launcher update: error shown, chip enabled again",
      s["messageError"] and s["chip"] == "Updating the launcher" and enabled, s)
    page.open(dict(STATUS, installDir=work), dict(OFFER, notes=None))

    # Channel switch.
    page.click('[data-channel="stable"]')
    page.settle()
    c("the current channel's button does nothing", page.names() == [])
    page.click('[data-channel="beta"]')
    page.settle()
    calls = page.calls()
    c("Beta: set_channel, then a check",
      calls[:2] == [{"command": "set_channel", "args": {"channel": "beta"}},
                    {"command": "check_update", "args": {}}], calls)
    page.answer("set_channel", error="A job is running")
    page.click('[data-channel="beta"]')
    s = page.wait(lambda s: s["message"] == "A job is running")
    c("a refused channel change shows its error", s["messageError"], s)

    # Channel changes while the store is slow: each check waits, the page
    # shows the channel the host now has, a switch back reaches the host,
    # and only the newest check's answer is drawn (not the error of the
    # check made for the channel left).
    page.open(STATUS, dict(OFFER, notes=None), hold_check=True)
    page.answer("status", dict(STATUS, channel="beta"))
    page.answer("check_update", error="ue5/channels/beta/mac-arm64.json is not in the store",
                hold=True)
    page.click('[data-channel="beta"]')
    s = page.wait(lambda s: s["kicker"] == "Beta", timeout=5)
    c("a channel change is shown while its check waits",
      (s["kicker"], s["channels"][1][:2], s["headline"])
      == ("Beta", ["beta", "true"], "Checking for updates"), s)
    page.answer("status", STATUS)
    page.answer("check_update", dict(OFFER, notes=None), hold=True)
    page.calls()
    page.click('[data-channel="stable"]')
    s = page.wait(lambda s: s["kicker"] == "Stable", timeout=5)
    calls = page.calls()
    c("switching back at once reaches the host",
      {"command": "set_channel", "args": {"channel": "stable"}} in calls, calls)
    c("the two older checks answer first", page.release("check_update", count=2) == 2)
    page.settle()
    s = page.read()
    c("an older check's answer is not drawn for the channel now set",
      (s["kicker"], s["headline"], s["message"], s["facts"])
      == ("Stable", "Checking for updates", None, []), s)
    c("then the newest", page.release("check_update") == 1)
    s = page.wait(lambda s: s["headline"] == "Install brackenhue", timeout=5)
    page.settle()
    s = page.read()
    c("the newest check's answer is drawn",
      (s["kicker"], s["headline"], s["message"], s["facts"][:1])
      == ("Stable", "Install brackenhue", None, [["Build", "b-101 · published 6 Mar 2026"]]), s)

    # Installed and current: Play; Verify finds bad files; Repair.
    installed = dict(STATUS, installed=INSTALLED)
    page.open(installed, dict(OFFER_FOR_INSTALLED, upToDate=True, notes=None))
    s = page.read()
    c("ready state", (s["headline"], s["primary"], s["primaryDisabled"], s["rail"])
      == ("Ready to play", "Play", False, ["done"] * 5), s)
    c("installed facts and files",
      s["facts"] == [["Installed", "b-100 · Stable"], ["Latest", "b-101 · published 6 Mar 2026"]]
      and s["filesHint"] == "1,234 files, 1.5 kB, installed 5 Mar 2026."
      and s["changeDisabled"] and not s["verifyDisabled"] and not s["uninstallDisabled"], s)
    page.click("#primary")
    page.settle()
    c("Play starts the game, then status and screens",
      page.names() == ["launch_game", "status", "display_status"])
    page.answer("launch_game", error="The game is already running")
    page.click("#primary")
    s = page.wait(lambda s: s["message"] == "The game is already running")
    c("a refused Play shows its error", s["messageError"], s)
    page.calls()
    page.click("#verify")
    s = page.wait(lambda s: s["headline"] == "Verifying files")
    c("Verify: job started, Stop offered",
      {"command": "start_job", "args": {"job": "verify"}} in page.calls()
      and s["primary"] == "Stop" and s["message"] is None, s)
    page.emit("job", progress("verifying", 500, 1000, 2, 4, job="verify"))
    s = page.wait(lambda s: s["progress"]["phase"].startswith("Checking"))
    c("verify fills the rail by share",
      s["progress"]["phase"] == "Checking 2 of 4 files" and s["rail"] == ["done", "done", "now", "", ""],
      s)
    page.emit("job-done", {"job": "verify", "ok": False, "cancelled": False,
                           "message": "5 files do not match: Repair downloads them again",
                           "bad": ["a.pak", "b.pak", "c.pak", "d.pak", "e.pak"]})
    s = page.wait(lambda s: s["primary"] == "Repair")
    page.settle()
    s = page.read()
    c("verify with bad files: message, Repair, no check",
      s["message"] == "5 files do not match: Repair downloads them again: a.pak, b.pak, c.pak …"
      and s["messageError"] and "check_update" not in page.names(), s)
    c("damaged files: never Ready to play, Repair with Play this build beside it",
      (s["headline"], s["primary"], s["primaryDisabled"], s["secondary"])
      == ("Some files need repair", "Repair", False, "Play this build"), s)
    page.screenshot(os.path.join(shots, "page-damaged.png"))
    page.click("#primary")
    s = page.wait(lambda s: s["headline"] == "Repairing")
    c("Repair starts the repair job",
      {"command": "start_job", "args": {"job": "repair"}} in page.calls(), s)
    page.emit("job-done", {"job": "repair", "ok": False, "cancelled": True,
                           "message": "Paused. Resume continues from what is already downloaded",
                           "bad": []})
    s = page.wait(lambda s: s["primary"] == "Resume")
    page.settle()
    s = page.read()
    c("a paused repair: Resume, never Ready to play; the pause a plain message",
      (s["headline"], s["primary"], s["secondary"], s["message"], s["messageError"])
      == ("Some files need repair", "Resume", "Play this build",
          "Paused. Resume continues from what is already downloaded", False), s)
    page.screenshot(os.path.join(shots, "page-repair-paused.png"))

    # Uninstall asks first.
    page.calls()
    page.click("#uninstall")
    seen = page.call("test_answer_dialog", {"response": "cancel"})["ok"]
    page.settle()
    c("uninstall question", seen == {
        "dialog": "message", "title": "Uninstall brackenhue",
        "text": "Remove the game files from this computer? Saved settings, career and course "
                "packs are kept.", "warning": True, "buttons": ["Keep", "Uninstall"],
        "enter": "Keep"}, seen)
    c("Keep starts nothing", "start_job" not in page.names())
    page.click("#uninstall")
    page.call("test_answer_dialog", {"response": "ok"})
    s = page.wait(lambda s: s["headline"] == "Uninstalling")
    c("Uninstall starts the job",
      {"command": "start_job", "args": {"job": "uninstall"}} in page.calls(), s)

    # Display choice.
    page.open(installed, dict(OFFER_FOR_INSTALLED, upToDate=True))
    page.select("resolution", "2048x1280")
    page.settle()
    calls = page.calls()
    c("resolution change sets the merged choice, then reads the screens",
      calls[:2] == [{"command": "set_display", "args": {"choice": {
          "screenId": "1", "screenIndex": 0, "mode": "windowed", "size": [2048, 1280]}}},
          {"command": "display_status", "args": {}}], calls)
    page.select("mode", "borderless")
    page.settle()
    calls = page.calls()
    c("mode change takes the screen's size", calls[0]["args"]["choice"]
      == {"screenId": "1", "screenIndex": 0, "mode": "borderless", "size": [2560, 1600]}, calls)
    page.select("screen", "1")
    page.settle()
    calls = page.calls()
    c("screen change keeps the windowed size", calls[0]["args"]["choice"]
      == {"screenId": "3", "screenIndex": 1, "mode": "windowed", "size": [1500, 1000]}, calls)
    page.answer("set_display", error="That screen is gone")
    page.select("mode", "fullscreen")
    s = page.wait(lambda s: s["message"] == "That screen is gone")
    c("a refused display change shows its error", s["messageError"], s)
    page.answer("display_status", dict(DISPLAY, source="pending", current=dict(
        DISPLAY["current"], mode="fullscreen", size=[1920, 1200])))
    page.emit("game", {"playing": False})
    s = page.wait(lambda s: s["display"] and s["display"]["mode"] == "fullscreen")
    c("fullscreen: its sizes, the warning and the pending hint",
      s["display"]["sizes"] == [["2560x1600", "2560 × 1600", False],
                                ["1920x1200", "1920 × 1200", True]]
      and s["display"]["warn"]
      and s["display"]["hint"] == "Changed here: the game takes it when you press Play.", s)

    # The game plays: selects locked, focus does not read the screens.
    page.answer("status", dict(installed, playing=True))
    page.emit("game", {"playing": True})
    s = page.wait(lambda s: s["headline"] == "Playing")
    page.calls()
    page.wd.run("window.dispatchEvent(new Event('focus')); return true;")
    page.settle()
    c("playing: Running, selects locked, Verify on, Uninstall off",
      s["primary"] == "Running" and s["primaryDisabled"]
      and s["display"]["disabled"] == [True, True, True]
      and not s["verifyDisabled"] and s["uninstallDisabled"], s)
    c("focus while playing does not read the screens", "display_status" not in page.names())

    # An update check under way keeps the installed build playable.
    page.open(installed, dict(OFFER_FOR_INSTALLED, upToDate=True, notes=None), hold_check=True)
    s = page.read()
    c("check under way: the ready state, headline says so",
      (s["headline"], s["primary"], s["primaryDisabled"], s["rail"], s["secondary"])
      == ("Checking for updates", "Play", False, ["done"] * 5, None), s)
    page.screenshot(os.path.join(shots, "page-check-under-way.png"))
    page.click("#primary")
    page.settle()
    c("Play during the check starts the game", "launch_game" in page.names())
    page.release("check_update")
    s = page.wait(lambda s: s["headline"] == "Ready to play", timeout=5)
    c("the check's answer: Ready to play", s["headline"] == "Ready to play" and not s["primaryDisabled"],
      s)
    page.open(installed, OFFER_FOR_INSTALLED, hold_check=True)
    page.release("check_update")
    s = page.wait(lambda s: s["headline"] == "Update available", timeout=5)
    c("a check that finds a build: the offer after Play", s["primary"] == "Update"
      and s["secondary"] == "Play this build", s)

    # An update ends: the status shows the new build before the next check
    # answers. The offer was made for the old build and is not drawn with
    # the new one; the card says it checks until the answer comes.
    page.open(installed, OFFER_FOR_INSTALLED, display=None)
    page.click("#primary")
    page.wait(lambda s: s["headline"] == "Updating")
    updated = dict(STATUS, installed=dict(INSTALLED, buildId="b-101"))
    page.answer("status", updated)
    page.answer("check_update", dict(OFFER, upToDate=True, installedBuild="b-101",
                                     downloadBytes=0, downloadChunks=0, reuseBytes=0,
                                     needBytes=0, notes=None), hold=True)
    page.emit("job-done", {"job": "update", "ok": True, "cancelled": False,
                           "message": "Updated to b-101", "bad": []})
    s = page.wait(lambda s: s["facts"][:1] == [["Installed", "b-101 · Stable"]], timeout=5)
    c("after an update: no offer for the old build beside the new one",
      (s["headline"], s["primary"], s["primaryDisabled"], s["secondary"], s["facts"], s["notes"])
      == ("Checking for updates", "Play", False, None, [["Installed", "b-101 · Stable"]], None)
      and s["message"] == "Updated to b-101", s)
    page.release("check_update")
    s = page.wait(lambda s: s["headline"] == "Ready to play", timeout=5)
    c("then the new check's answer", s["facts"] == [
        ["Installed", "b-101 · Stable"], ["Latest", "b-101 · published 6 Mar 2026"]], s)
    # Another program changes the install while the window is away: the
    # offer goes and a new check is made.
    page.answer("status", dict(STATUS, installed=dict(INSTALLED, buildId="b-102")))
    page.answer("check_update", dict(OFFER, upToDate=True, installedBuild="b-102", notes=None),
                hold=True)
    page.calls()
    page.focus_window()
    s = page.wait(lambda s: s["facts"][:1] == [["Installed", "b-102 · Stable"]], timeout=5)
    page.settle()
    names = page.names()
    c("an install changed elsewhere: the old offer goes, a new check runs",
      s["headline"] == "Checking for updates"
      and s["facts"] == [["Installed", "b-102 · Stable"]]
      and names[0] == "status"
      and sorted(names[1:3]) == ["check_update", "display_status"], (s, names))
    page.release("check_update")

    # Another program changes the install while a check runs: the answer
    # made for the build that was installed goes, and the page checks once
    # more for the build now installed (once, never in a loop).
    b101 = dict(INSTALLED, buildId="b-101")
    for name, before, after, headline in (
            ("uninstalled elsewhere", INSTALLED, None, "Install brackenhue"),
            ("updated elsewhere", INSTALLED, b101, "Ready to play"),
            ("installed elsewhere", None, INSTALLED, "Update available"),
            ("answered for the old build again", INSTALLED, None, None)):
        old = dict(OFFER, installedBuild=before and before["buildId"], notes=None)
        page.open(dict(STATUS, installed=before), old, display=None, hold_check=True)
        page.answer("status", dict(STATUS, installed=after))
        now = dict(OFFER, installedBuild=after and after["buildId"], notes=None,
                   upToDate=after == b101)
        page.answer("check_update", now if headline else old)
        page.release("check_update")
        # The calls until the check asked again, then a while longer.
        made = []
        deadline = time.monotonic() + 10
        while "check_update" not in made and time.monotonic() < deadline:
            time.sleep(0.05)
            made += page.names()
        if headline:
            s = page.wait(lambda s: s["headline"] == headline, timeout=5)
        page.settle()
        page.settle()
        s = page.read()
        checks_made = (made + page.names()).count("check_update")
        if headline:
            c(f"{name} during a check: that build's answer, not a check for ever",
              s["headline"] == headline and checks_made == 1, (s, checks_made))
        else:
            c(f"{name}: one more check only", checks_made == 1, checks_made)

    # After job-done the card never shows the ended job, even while the
    # check after it takes long; a long error wraps inside the card.
    page.open(dict(STATUS, busy="update"), offer_error="A job is running", display=None)
    page.emit("job", progress("downloading", 10, 100, 1, 10))
    page.wait(lambda s: s["progress"] and s["progress"]["phase"].startswith("Downloading"))
    page.answer("status", STATUS)  # the host cleared the job before job-done
    page.answer("check_update", OFFER, hold=True)
    failed = ("download failed for ue5/chunks/4a/"
              "4a781bfb0c6b1b3d2f0e9c8a7b6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7.zst: "
              "connection reset")
    page.emit("job-done", {"job": "update", "ok": False, "cancelled": False, "message": failed,
                           "bad": []})
    s = page.wait(lambda s: s["progress"] is None, timeout=5)
    page.settle()
    s = page.read()
    c("job-done: the ended job is gone while the check runs",
      s["progress"] is None and s["headline"] == "Checking for updates"
      and not s["channels"][0][2] and s["message"] == failed and s["messageError"], s)
    c("job-done: a fresh status before the check", page.names()[:2] == ["status", "check_update"])
    c("a long error wraps inside the card", s["overflowing"] == [], s["overflowing"])
    page.screenshot(os.path.join(shots, "page-long-error.png"))
    page.release("check_update")
    s = page.wait(lambda s: s["headline"] == "Install brackenhue", timeout=5)
    c("then the check's offer", s["primary"] == "Install" and s["message"] == failed, s)
    deep = "/".join(["Game.app/Contents/UE/brackenhue/Content/Paks"] * 3)
    page.answer("status", installed)
    page.emit("job-done", {"job": "verify", "ok": False, "cancelled": False,
                           "message": "2 files do not match: Repair downloads them again",
                           "bad": [deep + "/pakchunk0-Mac.pak", deep + "/pakchunk1-Mac.pak"]})
    s = page.wait(lambda s: s["primary"] == "Repair", timeout=5)
    c("long damaged paths wrap inside the card", s["overflowing"] == [],
      (s["overflowing"], s["message"]))

    # Opened while a job runs: busy at once; the busy check error is not shown.
    page.open(dict(STATUS, busy="update"), offer_error="A job is running", display=None)
    s = page.read()
    c("opened during a job: busy with Starting, no display row",
      s["headline"] == "Installing" and s["progress"]["phase"] == "Starting"
      and s["message"] is None and s["display"] is None, s)

    # A damaged record.
    page.open(dict(STATUS, installedError="installed.json is damaged"), offer_error="oops")
    s = page.read()
    c("damaged record: headline, Uninstall allowed",
      s["headline"] == "Install record damaged" and not s["uninstallDisabled"], s)

    # A double click: the second click lands before the host has answered
    # the first. The host is asked once, and no refusal of a second start
    # is shown beside the job or game the first one started.
    double_clicks = [
        ("Install", STATUS, OFFER, "#primary", "start_job", "Installing"),
        ("Verify", installed, dict(OFFER_FOR_INSTALLED, upToDate=True), "#verify", "start_job",
         "Verifying files"),
        ("Play", installed, dict(OFFER_FOR_INSTALLED, upToDate=True), "#primary", "launch_game",
         "Ready to play"),
    ]
    for name, status, offer, button, command, headline in double_clicks:
        page.open(status, offer)
        page.answer(command, None, hold=True)
        page.wd.run("const b = document.querySelector(arguments[0]); b.click(); b.click();"
                    "return true;", button)
        page.settle()
        asked = page.names().count(command)
        page.release(command)
        s = page.wait(lambda s: s["headline"] == headline, timeout=5)
        page.settle()
        c(f"a double click on {name} asks the host once and shows no refusal",
          asked == 1 and s["headline"] == headline and s["message"] is None, (asked, s))

    install_changes(page, checks, shots)
    damaged_files(page, checks, shots)
    game_started_elsewhere(page, checks)
    start_keys(page, checks)


def checks_until(page, predicate, timeout=5):
    """Waits for the page to show `predicate`, then a while longer; answers
    what it shows and how many checks it asked for meanwhile."""
    made = page.names()
    deadline = time.monotonic() + timeout
    s = page.read()
    while not predicate(s) and time.monotonic() < deadline:
        time.sleep(0.05)
        made += page.names()
        s = page.read()
    page.settle()
    page.settle()
    return page.read(), (made + page.names()).count("check_update")


def install_changes(page, checks, shots):
    """Another program installs, updates or removes the game behind the
    page's back: whatever refresh finds it (focus, Play, a check's end),
    what was said about the old build goes and a check is asked for, once
    per change."""
    c = checks.check
    b5 = dict(INSTALLED, buildId="b5")
    for_none = dict(OFFER, buildId="b5", notes=None, installedBuild=None)
    for_b5 = dict(for_none, installedBuild="b5", upToDate=True, downloadBytes=0,
                  downloadChunks=0, reuseBytes=0, needBytes=0)

    # b5 installed elsewhere during a check, later removed, and installed
    # again during the check that removal brought.
    page.open(STATUS, for_none, display=None, hold_check=True)
    page.answer("status", dict(STATUS, installed=b5))
    page.answer("check_update", for_b5)
    page.release("check_update")
    s, made = checks_until(page, lambda s: s["headline"] == "Ready to play")
    c("b5 installed elsewhere during a check: one more check, Ready to play",
      s["headline"] == "Ready to play" and made == 1, (s, made))
    page.answer("status", STATUS)
    page.answer("check_update", for_none, hold=True)
    page.focus_window()
    s, made = checks_until(page, lambda s: s["filesHint"] == "Not installed.")
    c("b5 removed elsewhere: a check is asked", made == 1, (s, made))
    page.answer("status", dict(STATUS, installed=b5))
    page.answer("check_update", for_b5)
    page.release("check_update")
    s, made = checks_until(page, lambda s: s["headline"] == "Ready to play")
    c("the same build back during that check: asked again, Ready to play",
      (s["headline"], s["primary"], s["facts"], made)
      == ("Ready to play", "Play", [["Installed", "b5 · Stable"],
                                    ["Latest", "b5 · published 6 Mar 2026"]], 1), (s, made))

    # Play after another program removed the game.
    installed = dict(STATUS, installed=INSTALLED)
    page.open(installed, dict(OFFER_FOR_INSTALLED, upToDate=True, notes=None), display=None)
    page.answer("status", STATUS)
    page.answer("launch_game", error="The game is not installed")
    page.answer("check_update", dict(OFFER, notes=None))
    page.click("#primary")
    s, made = checks_until(page, lambda s: s["headline"] == "Install brackenhue")
    c("Play after the game was removed elsewhere: its refusal, a check, the offer",
      (s["headline"], s["primary"], s["primaryDisabled"], s["message"], s["messageError"], made)
      == ("Install brackenhue", "Install", False, "The game is not installed", True, 1),
      (s, made))

    # A verify's result about an install another program since replaced:
    # by another build, or by the same build installed again.
    again = dict(INSTALLED, installedAt="2026-03-07T09:00:00.000Z")
    for name, after in (("another build", dict(INSTALLED, buildId="b-101")),
                        ("the same build again", again)):
        page.open(installed, dict(OFFER_FOR_INSTALLED, upToDate=True, notes=None), display=None)
        page.click("#verify")
        page.wait(lambda s: s["headline"] == "Verifying files")
        page.emit("job-done", {"job": "verify", "ok": True, "cancelled": False,
                               "message": "Every file matches the installed build", "bad": []})
        s = page.wait(lambda s: s["headline"] == "Ready to play"
                      and s["message"] == "Every file matches the installed build", timeout=5)
        c(f"verify before {name}: its result shown",
          s["message"] == "Every file matches the installed build", s)
        page.answer("status", dict(STATUS, installed=after))
        page.answer("check_update", dict(OFFER, notes=None, upToDate=True,
                                         installedBuild=after["buildId"]))
        page.calls()
        page.focus_window()
        s, made = checks_until(page, lambda s: s["message"] is None
                               and s["headline"] == "Ready to play")
        c(f"{name} installed elsewhere: the verify's result goes, a check runs",
          (s["headline"], s["message"], s["facts"][0][1], made)
          == ("Ready to play", None, after["buildId"] + " · Stable", 1), (s, made))


def damaged_files(page, checks, shots):
    """While the launcher knows files are damaged the page never says Ready
    to play: a failed repair offers Repair, a finished one ends it, and a
    repair left unfinished before a restart is offered again."""
    c = checks.check
    installed = dict(STATUS, installed=INSTALLED)
    current = dict(OFFER_FOR_INSTALLED, upToDate=True, notes=None)
    page.open(installed, current, display=None)
    page.emit("job-done", {"job": "verify", "ok": False, "cancelled": False,
                           "message": "1 file does not match: Repair downloads it again",
                           "bad": ["a.pak"]})
    page.wait(lambda s: s["primary"] == "Repair", timeout=5)
    failed = "download failed for ue5/chunks/4a/4a78.zst: connection reset"
    page.click("#primary")
    page.wait(lambda s: s["headline"] == "Repairing")
    page.emit("job-done", {"job": "repair", "ok": False, "cancelled": False, "message": failed,
                           "bad": []})
    s, _ = checks_until(page, lambda s: s["headline"] != "Repairing")
    c("a failed repair: Repair again, its error shown",
      (s["headline"], s["primary"], s["message"], s["messageError"])
      == ("Some files need repair", "Repair", failed, True), s)
    page.click("#primary")
    page.wait(lambda s: s["headline"] == "Repairing")
    page.emit("job-done", {"job": "repair", "ok": True, "cancelled": False,
                           "message": "Repaired 1 file", "bad": []})
    s, _ = checks_until(page, lambda s: s["headline"] == "Ready to play")
    c("a finished repair: Ready to play", (s["headline"], s["primary"], s["message"])
      == ("Ready to play", "Play", "Repaired 1 file"), s)

    # Opened again on a folder whose repair was left unfinished.
    page.open(dict(STATUS, installed=dict(INSTALLED, repairUnfinished=True)), current,
              display=None)
    s = page.read()
    c("a repair left unfinished before a restart is offered again",
      (s["headline"], s["primary"], s["secondary"])
      == ("Some files need repair", "Repair", "Play this build"), s)
    page.click("#primary")
    page.wait(lambda s: s["headline"] == "Repairing")
    c("...and starts the repair", {"command": "start_job", "args": {"job": "repair"}}
      in page.calls())


def game_started_elsewhere(page, checks):
    """Play while the game already runs, started another way: the host
    refuses and watches that run; the page shows it playing with the
    refusal, and once it ends, ready again without the refusal."""
    c = checks.check
    installed = dict(STATUS, installed=INSTALLED)
    current = dict(OFFER_FOR_INSTALLED, upToDate=True, notes=None)
    for name, status in (("ready", installed),
                         ("damaged", dict(STATUS, installed=dict(INSTALLED,
                                                                 repairUnfinished=True)))):
        page.open(status, current, display=None)
        page.answer("status", dict(status, playing=True))
        page.answer("launch_game", error="brackenhue is already running")
        page.click("#primary" if name == "ready" else "#secondary")
        s = page.wait(lambda s: s["headline"] == "Playing", timeout=5)
        c(f"{name}: Play while the game runs elsewhere: Playing, with the refusal",
          (s["headline"], s["message"], s["messageError"])
          == ("Playing", "brackenhue is already running", True), s)
        page.answer("status", status)
        page.emit("game", {"playing": False})
        s, _ = checks_until(page, lambda s: s["headline"] != "Playing")
        c(f"{name}: that run ends: the refusal goes with it",
          (s["headline"], s["message"])
          == ("Ready to play" if name == "ready" else "Some files need repair", None), s)


def start_keys(page, checks):
    """The button that starts a job becomes Pause under the player's key:
    a second press, a held key's repeats or a quick second click never stop
    the job just started; a deliberate press later does."""
    c = checks.check
    enter = "\ue007"
    focus = "document.getElementById('primary').focus(); return true;"

    page.open(STATUS, dict(OFFER, notes=None), display=None)
    page.wd.run(focus)
    page.keys(("down", enter), ("up", enter), ("pause", 150), ("down", enter), ("up", enter))
    page.settle()
    s = page.read()
    names = page.names()
    c("Enter twice 150 ms apart on Install: the job starts and runs on",
      s["headline"] == "Installing" and "stop_job" not in names
      and names.count("start_job") == 1, (s, names))
    time.sleep(0.7)
    page.keys(("down", enter), ("up", enter))
    page.settle()
    c("a press once the button settled pauses", "stop_job" in page.names())

    page.open(STATUS, dict(OFFER, notes=None), display=None)
    page.wd.run(focus)
    page.keys(("down", enter))
    page.wait(lambda s: s["headline"] == "Installing", timeout=5)
    time.sleep(0.8)
    # A repeat of the held key: a click the key makes.
    page.click("#primary")
    page.settle()
    c("a key held on Install: its repeats do not pause", "stop_job" not in page.names())
    page.keys(("up", enter))
    page.wd.session("DELETE", "/actions")
    page.keys(("down", enter), ("up", enter))
    page.settle()
    c("released and pressed again: pauses", "stop_job" in page.names())

    page.open(STATUS, dict(OFFER, notes=None), display=None)
    page.wd.run("const b = document.getElementById('primary'); b.click();"
                "setTimeout(() => b.click(), 150); return true;")
    page.settle()
    s = page.read()
    c("a double click whose second click lands on Pause", s["headline"] == "Installing"
      and "stop_job" not in page.names(), s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--screenshots", required=True)
    opts = ap.parse_args()
    shots = os.path.abspath(opts.screenshots)
    os.makedirs(shots, exist_ok=True)

    def body(checks, session):
        wd = session.start(opts.harness, {"TZ": "UTC"})
        wd.wait_for("return document.readyState === 'complete' && location.href", timeout=60)
        flows(Page(wd), checks, shots, session.work)

    return run_session_test("page test", body)


if __name__ == "__main__":
    sys.exit(main())
