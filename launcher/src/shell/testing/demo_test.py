#!/usr/bin/env python3
"""The first run of scripts/run.sh, in the real window: publishes the demo
game with quarvelle-demo-store (a key made now), starts the launcher
(launcher_test_window: the launcher drivable by WebDriver, trusting that
key) under Xvfb on that store with a private HOME, and goes through the
page as a new player would: "Install brackenhue", Install, Ready to play,
Play (the demo game runs and ends), Verify. Saves screenshots.

Standard library only. Usage:
demo_test.py --launcher PATH --publisher PATH --screenshots DIR
"""
import argparse
import os
import stat
import subprocess
import sys

from page_test import Page
from window_test import run_session_test

GAME_SECONDS = 3


def journey(page, checks, shots, home):
    c = checks.check
    install = os.path.join(home, "Library", "Application Support", "brackenhue", "Game")
    game_log = os.path.join(home, "Library", "Application Support", "Epic", "brackenhue", "Saved",
                            "Logs", "demo-game.log")

    s = page.wait(lambda s: s["headline"] == "Install brackenhue", timeout=60)
    c("first window: Install brackenhue with the demo build",
      (s["headline"], s["primary"], s["primaryDisabled"]) == ("Install brackenhue", "Install", False)
      and s["facts"][:1] == [["Build", "demo-1 · published 1 Mar 2026"]]
      and s["dir"] == install and s["filesHint"] == "Not installed.", s)
    page.screenshot(os.path.join(shots, "demo-first-window.png"))

    page.click("#primary")
    s = page.wait(lambda s: s["headline"] == "Ready to play", timeout=120)
    c("Install: the demo build installed, ready to play",
      s["headline"] == "Ready to play" and s["message"] == "Installed build demo-1"
      and s["facts"][:1] == [["Installed", "demo-1 · Stable"]], s)
    executable = os.path.join(install, "Game.app", "Contents", "MacOS", "Game")
    mode = os.stat(executable).st_mode if os.path.exists(executable) else 0
    c("the bundle's executable is in place and executable", mode & stat.S_IXUSR, executable)
    page.screenshot(os.path.join(shots, "demo-installed.png"))

    page.click("#primary")
    s = page.wait(lambda s: s["headline"] == "Playing", timeout=30)
    c("Play: the game runs", s["headline"] == "Playing" and s["primary"] == "Running", s)
    s = page.wait(lambda s: s["headline"] == "Ready to play", timeout=GAME_SECONDS + 60)
    c("the game ends by itself: ready again", s["headline"] == "Ready to play", s)
    started = open(game_log).read() if os.path.exists(game_log) else ""
    c("the demo game was started as the bundle's executable",
      started.startswith("started with:"), started)

    page.click("#verify")
    s = page.wait(lambda s: s["message"] == "Every file matches the installed build", timeout=60)
    c("Verify: every file matches", s["message"] == "Every file matches the installed build", s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--publisher", required=True)
    ap.add_argument("--screenshots", required=True)
    opts = ap.parse_args()
    shots = os.path.abspath(opts.screenshots)
    os.makedirs(shots, exist_ok=True)

    def body(checks, session):
        work = session.work
        store = os.path.join(work, "store")
        keys = os.path.join(work, "trusted.json")
        published = subprocess.run(
            [opts.publisher, "--store", store, "--keys", keys, "--seconds", str(GAME_SECONDS)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        if checks.check("the demo game is published", published.returncode == 0,
                        published.stdout.decode(errors="replace")):
            wd = session.start(opts.launcher, {"TZ": "UTC", "BRACKENHUE_STORE": store},
                               ["--trusted-keys", keys])
            journey(Page(wd), checks, shots, work)

    return run_session_test("demo test", body)


if __name__ == "__main__":
    sys.exit(main())
