#!/usr/bin/env python3
"""Start-up benchmark: the rux command line against small reference tools.

Times, in alternating runs within one process (the order of each pair
alternating from a random start, so each side goes first equally often):

  rux --version        against  curl --version
  rux list             against  jq -r '.tarvikInstalled[].name' REGISTRY

`rux list` reads a registry of 200 installation records in a temporary HOME;
jq lists the same file. Every run's output is checked, in every pair: both
list the registry's names, and both print the version text their first run
printed. Prints per comparison the median of the pairs' ratios (ours /
reference), the order-balanced median (the mean of the medians of the pairs
where ours ran first and where it ran second), their lowest and highest
ratio, the median wall times, and the number of shared libraries each
program loads (the dynamic loader's own record, LD_DEBUG=files). Every
pair is printed as it ends. It exits with status 1, after printing every
comparison, when a median (plain or order-balanced) misses its target:
rux --version at most 0.3 times curl --version, rux list at most 0.5 times
jq.

With --smoke it runs 2 pairs per comparison on a registry of 10 records,
every output checked and no target judged, as the test suite does (the test
`bench_startup`) so that a benchmark that no longer runs fails the suite.

Usage: bench/startup.py [--rux PATH] [--pairs N] [--records N] [--keep] [--smoke]
The rux executable defaults to build/release/rux (else build/test/rux); the
numbers mean something only for a Release build.
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The targets: rux --version at most 0.3 times curl --version, rux list of
# 200 records at most half of jq's listing.
TARGETS = {"--version": 0.3, "list": 0.5}


def default_rux():
    for build in ("release", "test"):
        path = os.path.join(ROOT, "build", build, "rux")
        if os.access(path, os.X_OK):
            return path
    return None


def write_registry(home, records):
    tools = os.path.join(home, ".ombrix", "tools")
    os.makedirs(tools)
    installed = []
    for i in range(records):
        name = "v5.%d.%d-bench" % (i // 10, i % 10)
        parent = os.path.join(home, ".ombrix", "v%d" % i)
        installed.append({
            "activationScript": os.path.join(tools, "activate_tarvik_%s_env.sh" % name),
            "id": "bench-%04d" % i,
            "tarvikToolsPath": tools,
            "name": name,
            "path": os.path.join(parent, "tarvik"),
            "python": os.path.join(tools, "python", "bin", "python"),
        })
    registry = os.path.join(tools, "rux_tarvik.json")
    with open(registry, "w") as f:
        json.dump({"gitPath": "/usr/bin/git", "tarvikInstalled": installed,
                   "tarvikSelectedId": installed[0]["id"], "ruxPath": None, "version": None}, f, indent=2)
    return registry, [r["name"] for r in installed]


def run(argv, env):
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode(errors="replace"))
        raise SystemExit("%s failed with status %d" % (" ".join(argv), proc.returncode))
    return elapsed, proc.stdout.decode(errors="replace")


def listed_names(rux_output):
    names = []
    for line in rux_output.splitlines():
        m = re.match(r"^- (\S+)( \(selected\))? \[.*\]$", line)
        if m:
            names.append(m.group(1))
    return names


def shared_libraries(argv, env):
    """The shared objects the dynamic loader maps for one run."""
    with tempfile.TemporaryDirectory(prefix="rux-ld-") as records:
        env = dict(env, LD_DEBUG="files", LD_DEBUG_OUTPUT=os.path.join(records, "ld"))
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        names = set()
        for entry in os.listdir(records):
            with open(os.path.join(records, entry), errors="replace") as f:
                for line in f:
                    m = re.search(r"file=(\S+) \[\d+\];\s+generating link map", line)
                    if m:
                        names.add(m.group(1))
        return len(names)


def compare(label, ours, theirs, env, pairs, check_ours, check_theirs):
    """check_ours and check_theirs take a run's output and raise SystemExit
    when it is not the expected one."""
    rng = random.Random()
    ours_first = rng.randrange(2)
    ratios, ours_times, their_times = [], [], []
    first_ratios, second_ratios = [], []
    # One warm-up run each, not counted: the page cache holds both programs.
    run(ours, env)
    run(theirs, env)

    def timed_ours():
        elapsed, out = run(ours, env)
        check_ours(out)
        return elapsed

    def timed_theirs():
        elapsed, out = run(theirs, env)
        check_theirs(out)
        return elapsed

    for i in range(pairs):
        ours_went_first = (i + ours_first) % 2 == 0
        if ours_went_first:
            a = timed_ours()
            b = timed_theirs()
            first_ratios.append(a / b)
        else:
            b = timed_theirs()
            a = timed_ours()
            second_ratios.append(a / b)
        ours_times.append(a)
        their_times.append(b)
        ratios.append(a / b)
        print("  pair %2d (%-9s first): ours %6.2f ms  reference %6.2f ms  %.2fx  checked"
              % (i + 1, "ours" if ours_went_first else "reference", a * 1000, b * 1000, a / b), flush=True)
    median = statistics.median(ratios)
    balanced = (statistics.median(first_ratios) + statistics.median(second_ratios)) / 2
    target = TARGETS[label]
    met = max(median, balanced) <= target
    print("%s: rux %s vs %s, %d pairs" % (label, " ".join(ours[1:]), " ".join(theirs), pairs))
    print("  wall time ours/reference: median %.2fx, order-balanced %.2fx (spread %.2fx to %.2fx), target <= %.2fx: %s"
          % (median, balanced, min(ratios), max(ratios), target, "met" if met else "MISSED"))
    print("  median wall time: ours %.1f ms, reference %.1f ms"
          % (statistics.median(ours_times) * 1000, statistics.median(their_times) * 1000))
    print("  shared libraries loaded: ours %d, reference %d"
          % (shared_libraries(ours, env), shared_libraries(theirs, env)), flush=True)
    return met


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rux", default=default_rux(), help="the rux executable")
    parser.add_argument("--pairs", type=int, default=40, help="pairs per comparison (even, at least 30)")
    parser.add_argument("--records", type=int, default=200, help="installation records in the registry")
    parser.add_argument("--keep", action="store_true", help="keep the temporary HOME")
    parser.add_argument("--smoke", action="store_true",
                        help="a short run for the test suite: 2 pairs, 10 records, every output checked, "
                             "no target judged")
    args = parser.parse_args()
    if args.smoke:
        args.pairs, args.records = 2, 10
    if not args.rux:
        raise SystemExit("no rux executable: build it (cmake --build build/release) or give --rux")
    if not args.smoke and (args.pairs < 30 or args.pairs % 2):
        raise SystemExit("--pairs must be even and at least 30")
    for tool in ("curl", "jq"):
        if not shutil.which(tool):
            raise SystemExit("%s is needed (apt-get install %s)" % (tool, tool))

    home = tempfile.mkdtemp(prefix="rux-startup-")
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
               "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
               "XDG_CONFIG_HOME": os.path.join(home, ".config")}
        registry, names = write_registry(home, args.records)
        rux = os.path.abspath(args.rux)
        list_ours = [rux, "list"]
        list_theirs = ["jq", "-r", ".tarvikInstalled[].name", registry]

        _, out = run(list_ours, env)
        ours_names = listed_names(out)
        _, out = run(list_theirs, env)
        their_names = out.split()
        if ours_names != names or their_names != names:
            raise SystemExit("the listings differ: rux %d names, jq %d names, registry %d"
                             % (len(ours_names), len(their_names), len(names)))
        print("rux: %s; registry of %d records, both list the same names" % (rux, len(names)))

        def same_text(expected, what):
            def check(out):
                if out != expected:
                    raise SystemExit("%s printed another text: %r, first %r" % (what, out[:200], expected[:200]))
            return check

        def lists_names(parse, what):
            def check(out):
                if parse(out) != names:
                    raise SystemExit("%s did not list the registry's %d names" % (what, len(names)))
            return check

        _, rux_version = run([rux, "--version"], env)
        _, curl_version = run(["curl", "--version"], env)
        missed = []
        if not compare("--version", [rux, "--version"], ["curl", "--version"], env, args.pairs,
                       same_text(rux_version, "rux --version"), same_text(curl_version, "curl --version")):
            missed.append("--version")
        if not compare("list", list_ours, list_theirs, env, args.pairs, lists_names(listed_names, "rux list"),
                       lists_names(lambda out: out.split(), "jq")):
            missed.append("list")
        if missed and args.smoke:
            print("smoke run: no target judged (missed: %s)" % ", ".join(missed))
        elif missed:
            raise SystemExit("benchmark failed: missed the target of %s" % ", ".join(missed))
    finally:
        if args.keep:
            print("kept", home)
        else:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
