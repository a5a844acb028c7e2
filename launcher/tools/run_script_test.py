#!/usr/bin/env python3
"""scripts/run.sh with a build store configured, without building anything.

Runs the script in a copy of the tree whose scripts/deps.sh does nothing and
with a cmake on PATH that only notes how it was called and leaves a
launcher behind that says which keys file its build was configured with.
The stores are real: quarvelle-demo-store publishes one with a key made now
(served from its folder and over HTTP on 127.0.0.1), and a second publish
gives a keys file of another publisher. Checks that BRACKENHUE_TRUSTED_KEYS
builds the launcher that is started with those keys, and that the script
says clearly, before the launcher starts, when the launcher trusts no key
that could sign the store.

Standard library only. Usage: run_script_test.py --source DIR --publisher PATH
"""
import argparse
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

FAKE_CMAKE = r'''#!/usr/bin/env python3
import os, sys
with open(os.environ["CMAKE_CALLS"], "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
args = sys.argv[1:]
if "-B" in args:
    out = args[args.index("-B") + 1]
    keys = os.path.join(os.getcwd(), "quarvelle/keys/trusted.json")
    for a in args:
        if a.startswith("-DBRACKENHUE_TRUSTED_KEYS="):
            keys = a.split("=", 1)[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "CMakeCache.txt"), "w") as f:
        f.write("BRACKENHUE_TRUSTED_KEYS:FILEPATH=" + keys + "\n")
elif args[:1] == ["--build"]:
    out = args[1]
    with open(os.path.join(out, "CMakeCache.txt")) as f:
        keys = f.read().split("=", 1)[1].strip()
    os.makedirs(os.path.join(out, "launcher"), exist_ok=True)
    launcher = os.path.join(out, "launcher", "brackenhue")
    with open(launcher, "w") as f:
        f.write("#!/bin/sh\necho \"launcher " + out + " trusting " + keys + " on $BRACKENHUE_STORE\"\n")
    os.chmod(launcher, 0o755)
'''


class Checks:
    def __init__(self):
        self.failed = 0

    def check(self, name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f"\n     {detail}"), flush=True)
        if not ok:
            self.failed += 1
        return ok


def tree_copy(source, work):
    """The parts of the tree run.sh uses, with deps.sh doing nothing."""
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    os.makedirs(os.path.join(tree, "quarvelle", "keys"))
    for name in ("run.sh", "store_keys.py"):
        shutil.copy(os.path.join(source, "scripts", name), os.path.join(tree, "scripts", name))
    shutil.copy(os.path.join(source, "quarvelle", "keys", "trusted.json"),
                os.path.join(tree, "quarvelle", "keys", "trusted.json"))
    with open(os.path.join(tree, "scripts", "deps.sh"), "w") as f:
        f.write("exit 0\n")
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "cmake"), "w") as f:
        f.write(FAKE_CMAKE)
    os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
    return tree, bin_dir


def publish(publisher, folder):
    store = os.path.join(folder, "store")
    keys = os.path.join(folder, "trusted.json")
    subprocess.run([publisher, "--store", store, "--keys", keys], check=True,
                   stdout=subprocess.DEVNULL)
    with open(keys) as f:
        key_id = next(iter(json.load(f)["keys"]))
    return store, keys, key_id


def serve(folder):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_script(tree, bin_dir, work, env_extra, home):
    calls = os.path.join(work, "cmake-calls")
    if os.path.exists(calls):
        os.remove(calls)
    shutil.rmtree(os.path.join(tree, "build"), ignore_errors=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("BRACKENHUE_STORE", "BRACKENHUE_TRUSTED_KEYS")
           and not k.lower().endswith("_proxy")}
    env.update({"PATH": bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                "HOME": home, "CMAKE_CALLS": calls})
    env.update(env_extra)
    run = subprocess.run(["bash", os.path.join(tree, "scripts", "run.sh")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False,
                         timeout=120)
    made = open(calls).read().splitlines() if os.path.exists(calls) else []
    return run.returncode, run.stdout.decode(errors="replace"), made


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--publisher", required=True)
    opts = ap.parse_args()
    checks = Checks()
    c = checks.check
    with tempfile.TemporaryDirectory() as work:
        work = os.path.realpath(work)
        tree, bin_dir = tree_copy(os.path.abspath(opts.source), work)
        store, keys, key_id = publish(opts.publisher, os.path.join(work, "publisher"))
        _, other_keys, other_id = publish(opts.publisher, os.path.join(work, "other"))
        server = serve(store)
        store_url = f"http://127.0.0.1:{server.server_address[1]}"
        home = os.path.join(work, "home")
        os.makedirs(home)
        shipped = os.path.join(tree, "quarvelle", "keys", "trusted.json")

        # The publisher's keys: a launcher built to trust them is started.
        code, out, made = run_script(tree, bin_dir, work, {"BRACKENHUE_STORE": store,
                                                           "BRACKENHUE_TRUSTED_KEYS": keys}, home)
        c("the keys file builds its own launcher",
          any(m.startswith("-S . -B build/trusted ") and f"-DBRACKENHUE_TRUSTED_KEYS={keys}" in m
              for m in made) and "--build build/trusted -j " in "\n".join(made)
          and made[-1].endswith("--target brackenhue"), made)
        c("that launcher starts on the store",
          code == 0 and out.rstrip().endswith(f"launcher build/trusted trusting {keys} on {store}"),
          out)
        c("a store it can trust is said so",
          f"signs its stable channel with key {key_id}, which the launcher trusts" in out
          and "WARNING" not in out, out)

        # Another publisher's keys, the store over HTTP: said before the start.
        code, out, made = run_script(tree, bin_dir, work, {"BRACKENHUE_STORE": store_url,
                                                           "BRACKENHUE_TRUSTED_KEYS": other_keys},
                                     home)
        warning = (f"WARNING: the launcher trusts no key that could sign the store {store_url}.\n"
                   f"Its stable channel is signed with key {key_id}, and {other_keys} trusts only "
                   f"{other_id}, so every update check will fail.\n")
        c("a store signed by a key not trusted: a warning naming both keys, then the launcher",
          code == 0 and warning in out and out.index(warning) < out.index("launcher build/trusted"),
          out)

        # No keys file, the store from the settings file: the shipped key
        # trusts no store.
        settings_dir = os.path.join(home, "Library", "Application Support",
                                    "com.brackenhue.launcher")
        os.makedirs(settings_dir)
        with open(os.path.join(settings_dir, "settings.json"), "w") as f:
            json.dump({"installDir": "/games/brackenhue", "channel": "stable", "store": store}, f)
        code, out, made = run_script(tree, bin_dir, work, {}, home)
        c("without a keys file: the shipped launcher, with a warning and how to pass keys",
          code == 0 and "WARNING: the launcher trusts no key that could sign the store "
          f"{store}." in out and "BRACKENHUE_TRUSTED_KEYS=/path/to/trusted.json bash "
          "scripts/run.sh" in out
          and out.rstrip().endswith(f"launcher build trusting {shipped} on")
          and not any("build/trusted" in m for m in made), (out, made))

        # A keys file that is not there.
        missing = os.path.join(work, "no-such-keys.json")
        code, out, made = run_script(tree, bin_dir, work, {"BRACKENHUE_STORE": store,
                                                           "BRACKENHUE_TRUSTED_KEYS": missing}, home)
        c("a keys file that cannot be read stops the script",
          code == 1 and f"BRACKENHUE_TRUSTED_KEYS: {missing} is not a file" in out
          and "launcher build" not in out, out)
        server.shutdown()
    print(f"run script test: {'FAILED' if checks.failed else 'passed'}")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
