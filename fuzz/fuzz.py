"""Developer modes of the fuzz targets, over the fuzz-replay build (the
replay itself is `cmake --workflow --preset fuzz-replay`, after
`scripts/native-setup.sh fuzz-replay`). Each target runs as its replay test
does (command, sanitizer options, preloads: read from CTest), with other
libFuzzer arguments.

  python3 fuzz/fuzz.py run SECONDS   fuzz every target for SECONDS, all at
                                     once; new inputs go to build/fuzz/work/TARGET
  python3 fuzz/fuzz.py merge         fold build/fuzz/work into fuzz/corpus, minimised
  python3 fuzz/fuzz.py seed          write the generated starting inputs into fuzz/corpus
  --targets a,b,...                  only these targets
"""

import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
TOP = os.path.join(REPO, "build", "fuzz")
BUILD = os.path.join(TOP, "build-clang")
MAX_LEN = {"fuzz_open": 4400, "fuzz_ctr": 2100, "fuzz_primitives": 600, "fuzz_binding": 256, "fuzz_unpack": 2400}


def targets():
    """name -> (command without the replay arguments, environment)."""
    for step in (["cmake", "--preset", "fuzz-replay"], ["cmake", "--build", "--preset", "fuzz-replay"]):
        subprocess.run(step, cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    shown = subprocess.run(["ctest", "--test-dir", BUILD, "--show-only=json-v1"], check=True,
                           capture_output=True, text=True).stdout
    out = {}
    for test in json.loads(shown)["tests"]:
        name = test["name"].removeprefix("fuzz.replay.")
        env = dict(os.environ)
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                env.update(v.split("=", 1) for v in prop["value"])
        # The replay's own arguments: -runs=0 (or --plain) and the corpus.
        command = [a for a in test["command"][:-1] if a not in ("-runs=0", "--plain")]
        out[name] = (command, env)
    return out


def wrapper(name, command, env):
    """libFuzzer's merge restarts the target from argv[0]: for a Python
    target, a script that runs the interpreter on it."""
    if not command[0].endswith(name):
        path = os.path.join(TOP, "bin", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % tuple(command[:2]))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        env = dict(env, FQ_FUZZ_ARGV0=path)
        command = [path] + command[2:]
    return command, env


def run(selected, seconds):
    logs = os.path.join(TOP, "logs")
    shutil.rmtree(os.path.join(TOP, "artifacts"), ignore_errors=True)  # reported by earlier runs
    procs = {}
    for name, (command, env) in selected.items():
        work, artifacts = os.path.join(TOP, "work", name), os.path.join(TOP, "artifacts", name)
        os.makedirs(work, exist_ok=True)
        os.makedirs(artifacts, exist_ok=True)
        os.makedirs(logs, exist_ok=True)
        command, env = wrapper(name, command, env)
        args = [f"-max_total_time={seconds}", f"-max_len={MAX_LEN.get(name, 4096)}", "-timeout=30",
                "-rss_limit_mb=4096", "-print_final_stats=1", f"-artifact_prefix={artifacts}/",
                work, os.path.join(HERE, "corpus", name)]
        log = open(os.path.join(logs, f"{name}.run.log"), "w")
        procs[name] = (subprocess.Popen(command + args, env=env, stdout=log, stderr=subprocess.STDOUT), log)
    print(f"fuzzing {len(procs)} targets for {seconds}s each, at once (logs in build/fuzz/logs/)")
    failed, total = [], 0
    print(f"{'target':16} {'executions':>12} {'exec/s':>8} result")
    for name, (proc, log) in procs.items():
        rc = proc.wait()
        log.close()
        text = open(log.name, errors="replace").read()
        execs = ([int(n) for n in re.findall(r"stat::number_of_executed_units: (\d+)", text)] or [0])[-1]
        total += execs
        crashes = os.listdir(os.path.join(TOP, "artifacts", name))
        result = "ok"
        if rc != 0 or crashes:
            result = f"FAIL (exit {rc}, {len(crashes)} artifacts in build/fuzz/artifacts/{name})"
            failed.append(name)
        print(f"{name:16} {execs:12d} {execs // seconds:8d} {result}")
    print(f"total executions: {total}")
    return failed


def merge(selected):
    for name, (command, env) in selected.items():
        corpus, new = os.path.join(HERE, "corpus", name), os.path.join(TOP, "merge", name)
        work = os.path.join(TOP, "work", name)
        shutil.rmtree(new, ignore_errors=True)
        for d in (new, corpus, work):
            os.makedirs(d, exist_ok=True)
        command, env = wrapper(name, command, env)
        # Edges only (no hit-count buckets): a corpus of a few hundred files in all.
        subprocess.run(command + ["-merge=1", "-use_counters=0", f"-max_len={MAX_LEN.get(name, 4096)}",
                                  new, corpus, work], env=env, check=True, capture_output=True)
        if not os.listdir(new):
            sys.exit(f"merge of {name} kept nothing")
        for f in os.listdir(corpus):
            os.remove(os.path.join(corpus, f))
        for f in os.listdir(new):
            shutil.copy(os.path.join(new, f), corpus)
        print(f"{name}: {len(os.listdir(corpus))} files")
    return []


def seed(all_targets):
    # The seeds import the module: the environment of a Python target's replay.
    command, env = next((c, e) for c, e in all_targets.values() if c[0].endswith(("python", "python3")))
    subprocess.run([command[0], os.path.join(HERE, "make_seeds.py")], env=env, check=True)
    for name in MAX_LEN:
        print(f"{name}: {len(os.listdir(os.path.join(HERE, 'corpus', name)))} files")
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["run", "merge", "seed"])
    parser.add_argument("seconds", nargs="?", type=int)
    parser.add_argument("--targets", default="")
    args = parser.parse_args()
    all_targets = targets()
    only = set(filter(None, args.targets.split(",")))
    selected = {n: t for n, t in all_targets.items() if not only or n in only}
    if not selected:
        sys.exit(f"no target matches --targets {args.targets}")
    if args.mode == "run":
        if not args.seconds or args.seconds <= 0:
            sys.exit("run needs a positive number of seconds")
        failed = run(selected, args.seconds)
    elif args.mode == "merge":
        failed = merge(selected)
    else:
        failed = seed(all_targets)
    if failed:
        sys.exit(f"FAIL: {' '.join(failed)}")


if __name__ == "__main__":
    main()
