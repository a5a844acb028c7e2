#!/usr/bin/env python3
"""scripts/run.sh with a build store configured, without building anything.

Runs the script in a copy of the tree whose scripts/deps.sh does nothing and
with a cmake on PATH that only notes how it was called and leaves a
launcher behind that says which keys file its build was configured with.
The stores are real: quarvelle-demo-store publishes one with a key made now
(served from its folder and over HTTP on 127.0.0.1), and a second publish
gives a keys file of another publisher. What the script asks of the
settings, the keys file and the store is answered by the real
brackenhue-check (the stubbed build links it in). Checks that
BRACKENHUE_TRUSTED_KEYS builds the launcher that is started with those
keys, and that the script says clearly, before the launcher starts, when
the launcher trusts no key that could sign the store; that a keys file the
launcher could not use stops it before a launcher is built, with the text
that launcher would end with at its start, naming the file; that
on the demo (the stubbed build links the real publisher in) a keys file
given without a store is said to be unused; and that the driver lines the
script prints, and the README's driver lines as written, run the driver
built beside the launcher on its settings and store.

Standard library only.
Usage: run_script_test.py --source DIR --publisher PATH --checker PATH
"""
import argparse
import base64
import fcntl
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

DEMO_STORE = None  # the real quarvelle-demo-store, set by main
CHECKER = None  # the real brackenhue-check, set by main
RUNTIME = None  # the launchers' private runtime folder, set by main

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
    targets = (args[args.index("--target") + 1:] if "--target" in args
               else ["brackenhue", "brackenhue-driver"])
    os.makedirs(os.path.join(out, "launcher"), exist_ok=True)
    says = {"brackenhue": "launcher " + out + " trusting " + keys + " on $BRACKENHUE_STORE",
            "brackenhue-driver": "driver " + out + " trusting " + keys +
                                 " with HOME=$HOME on $BRACKENHUE_STORE: $*"}
    for target in targets:
        if target in says:
            program = os.path.join(out, "launcher", target)
            with open(program, "w") as f:
                f.write("#!/bin/sh\necho \"" + says[target] + "\"\n")
            os.chmod(program, 0o755)
        elif target == "quarvelle-demo-store":
            os.makedirs(os.path.join(out, "quarvelle", "testing"), exist_ok=True)
            os.symlink(os.environ["DEMO_STORE"],
                       os.path.join(out, "quarvelle", "testing", target))
        elif target == "brackenhue-check":
            program = os.path.join(out, "launcher", target)
            if not os.path.exists(program):
                os.symlink(os.environ["CHECKER"], program)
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
    shutil.copy(os.path.join(source, "scripts", "run.sh"), os.path.join(tree, "scripts", "run.sh"))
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


def driver_lines(text):
    """The indented command lines of `text` that run a brackenhue-driver
    status, continuation lines joined."""
    joined = text.replace("\\\n", " ")
    return [" ".join(line.split()) for line in joined.splitlines()
            if line.startswith("  ") and "brackenhue-driver status" in line]


def run_line(line, tree):
    """Runs one command line as written, from the top of the tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("BRACKENHUE_STORE", "BRACKENHUE_TRUSTED_KEYS")}
    run = subprocess.run(["bash", "-c", line], cwd=tree, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, check=False, timeout=60)
    return run.returncode, run.stdout.decode(errors="replace").strip()


def run_script(tree, bin_dir, work, env_extra, home):
    calls = os.path.join(work, "cmake-calls")
    if os.path.exists(calls):
        os.remove(calls)
    shutil.rmtree(os.path.join(tree, "build"), ignore_errors=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("BRACKENHUE_STORE", "BRACKENHUE_TRUSTED_KEYS")
           and not k.lower().endswith("_proxy")}
    env.update({"PATH": bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                "HOME": home, "CMAKE_CALLS": calls, "DEMO_STORE": DEMO_STORE,
                "CHECKER": CHECKER, "XDG_RUNTIME_DIR": RUNTIME})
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
    ap.add_argument("--checker", required=True)
    opts = ap.parse_args()
    global DEMO_STORE, CHECKER
    DEMO_STORE = os.path.abspath(opts.publisher)
    CHECKER = os.path.abspath(opts.checker)
    with open(os.path.join(opts.source, "README.md"), encoding="utf-8") as f:
        readme = driver_lines(f.read())
    checks = Checks()
    c = checks.check
    global RUNTIME
    with tempfile.TemporaryDirectory() as work:
        work = os.path.realpath(work)
        RUNTIME = os.path.join(work, "runtime")
        os.mkdir(RUNTIME, 0o700)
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
          and made[-1].endswith("--target brackenhue brackenhue-driver"), made)
        c("that launcher starts on the store",
          code == 0 and out.rstrip().endswith(f"launcher build/trusted trusting {keys} on {store}"),
          out)
        driver = f"driver build/trusted trusting {keys} with HOME={home} on {store}: status"
        said = driver_lines(out)
        c("the script names the driver built beside it, on the same store",
          len(said) == 1 and run_line(f"HOME={home} " + said[0], tree) == (0, driver),
          (said, out))
        written = [line for line in readme if "build/trusted/" in line]
        c("the README's driver line for a keys file runs as written",
          len(written) == 1 and run_line(f"HOME={home} " + written[0], tree)
          == (0, driver.replace(store, "https://data.example.com")), written)
        c("a store it can trust is said so",
          f"signs its stable channel with key {key_id}, which the launcher trusts" in out
          and "WARNING" not in out, out)
        running = "A launcher is already running"
        c("no launcher running: nothing said of one", running not in out, out)

        # A launcher of this user runs (it holds the single-instance lock):
        # the one started hands over to it and ends, so the script says so
        # before it starts it.
        with open(os.path.join(RUNTIME, "com.brackenhue.launcher.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            code, out, made = run_script(tree, bin_dir, work,
                                         {"BRACKENHUE_STORE": store,
                                          "BRACKENHUE_TRUSTED_KEYS": keys}, home)
        c("a launcher running: the script says the new one hands over to it",
          code == 0 and running in out
          and out.index(running) < out.index(f"launcher build/trusted trusting {keys}"), out)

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

        # A settings file the launcher does not accept (no installDir) is
        # read as the launcher reads it: the defaults, so no store.
        with open(os.path.join(settings_dir, "settings.json"), "w") as f:
            json.dump({"channel": "stable", "store": store}, f)
        code, out, made = run_script(tree, bin_dir, work, {"DISPLAY": ":99"}, home)
        c("a store in a settings file the launcher does not accept is none: the demo",
          code == 0 and "No build store is configured" in out
          and f"launcher {tree}/build/demo/build trusting" in out, out)

        # Keys files the launcher could not use: refused before a launcher is
        # built, with the text a launcher built with the file ends with at
        # its start, naming the file.
        not_a_point = bytes([2]) + bytes(31)  # no point of the curve; its id is 5778f985
        fault_cases = (
            ("not JSON", "{", "EOF while parsing an object at line 1 column 1"),
            ("no keys object", '{"note": "x"}', "missing field `keys` at line 1 column 13"),
            ("a key id that is not its key's",
             json.dumps({"keys": {"00000000": "PIJVcSaKOUUMlVHE1oMUwkvQ7Y6ZVD+JPAcV0cUJ9Pw="}}),
             "key id 00000000 does not match its key: 00000000 != 7c7c5621"),
            ("a key that is not 32 bytes", json.dumps({"keys": {"7c7c5621": "AAAA"}}),
             "key 7c7c5621: public key: not 32 bytes"),
            ("a 32-byte key that is not a curve point",
             json.dumps({"keys": {"5778f985": base64.b64encode(not_a_point).decode()}}),
             "key 5778f985: public key: invalid Ed25519 public key: not a point of the curve"),
            ("a lone surrogate escape", '{"keys": {}, "note": "\\ud800"}',
             "lone leading surrogate in hex escape at line 1 column 28"),
            ("NaN", '{"keys": {}, "note": NaN}', "expected value at line 1 column 22"),
            ("nesting 2,000 deep", '{"keys": {}, "note": ' + "[" * 2000 + "]" * 2000 + "}",
             "recursion limit exceeded at line 1 column 149"),
        )
        for name, text, fault in fault_cases:
            bad = os.path.join(work, "bad keys.json")
            with open(bad, "w") as f:
                f.write(text)
            code, out, made = run_script(tree, bin_dir, work, {"BRACKENHUE_STORE": store,
                                                               "BRACKENHUE_TRUSTED_KEYS": bad},
                                         home)
            c(f"a keys file with {name} stops the script before a launcher is built",
              code == 1 and f"BRACKENHUE_TRUSTED_KEYS: a launcher built with {bad} would not "
              f"start:\n{bad}: {fault}\nNo launcher was built.\n" in out
              and not any(m.startswith("--build") and "brackenhue-check" not in m for m in made)
              and not any("build/trusted" in m for m in made), (out, made))

        # No store: the demo, whose launcher trusts the demo's own key; a
        # keys file given meanwhile is said to be unused.
        demo_home = os.path.join(work, "demo-home")
        os.makedirs(demo_home)
        code, out, made = run_script(tree, bin_dir, work, {"BRACKENHUE_TRUSTED_KEYS": keys,
                                                           "DISPLAY": ":99"}, demo_home)
        demo = os.path.join(tree, "build", "demo")
        c("the demo's launcher starts",
          code == 0 and out.rstrip().endswith(
              f"launcher {demo}/build trusting {demo}/trusted.json on {demo}/store"), out)
        c("a keys file without a store is said to be unused",
          f"BRACKENHUE_TRUSTED_KEYS ({keys}) is not used" in out, out)
        driver = (f"driver {demo}/build trusting {demo}/trusted.json with HOME={demo}/home "
                  f"on {demo}/store: status")
        said = driver_lines(out)
        c("the script names the demo's driver, on its data folder and store",
          len(said) == 1 and run_line(said[0], tree) == (0, driver), (said, out))
        written = [line for line in readme if "build/demo/" in line]
        c("the README's demo driver line runs as written",
          len(written) == 1 and run_line(written[0], tree) == (0, driver), written)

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
