#!/usr/bin/env python3
"""Framework clone benchmark: rux against git, on the same loopback server.

Builds a framework-like repository (20,000 files, about 150 MB of content,
300 commits, 30 branches, tags) whose branch release/v5.4 holds 10
submodules (two of them with a nested submodule of their own), serves every
repository through the real `git http-backend` on 127.0.0.1, and times, in
alternating pairs within one run:

  ours: rux_bench_git_clone, which clones as an installation does
        (get_vesk_tarvik at "release-v5.4" with submodules: depth 1, work
        tree and index, every submodule at its recorded commit, depth 1)
  git:  git clone --depth 1 --branch release/v5.4 --recurse-submodules
        --shallow-submodules -j 8

The number of pairs is even; which side goes first alternates from pair to
pair, starting on a random side, so that each side goes first equally often.
After every pair it checks that both produced the same work trees (paths,
kinds, modes, link targets and file contents, submodules included) and that
the real git sees our clone as clean (status, submodule status, fsck). It
prints the wall time, processor time and peak memory of every run and, for
each of them, the median ratio (ours / git), the order-balanced median (the
mean of the median over the pairs where ours went first and the median over
those where it went second) and the spread (lowest and highest ratio).

Both sides' memory is measured the same way: git runs as many processes
(up to 8 submodule clones at once, each with its transport and index-pack),
ours as one with threads, so the peak is that of the whole process tree,
the sum of the proportional set sizes (Pss, /proc/PID/smaps_rollup) of
every process of the run, sampled every 20 ms.

With --smoke it builds the smallest such repositories (200 files, 20
commits, 2 submodules, one of them with a nested submodule) and runs 2
pairs, every check kept, as the test suite does (the test
`bench_git_clone`) so that a benchmark that no longer runs fails the suite.

Usage: bench/git_clone.py [--pairs N] [--bench PATH] [--workdir DIR] [--keep] [--smoke]
N is even and at least 2 (default 8).
Needs about 2 GiB in the work folder; building the repositories takes a
minute or two.
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIN_PAIRS = 2
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BRANCH = "release/v5.4"
VERSION = "release-v5.4"
# The repositories' sizes: the framework's files and commits (a branch every
# 10 commits, a tag every 30), the submodules (the first NESTED of them hold a
# nested one) and each submodule's files and commits.
FULL = {"files": 20000, "commits": 300, "submodules": 10, "nested": 2, "sub_files": 1500, "sub_commits": 10,
        "nested_files": 400, "nested_commits": 5}
SMOKE = {"files": 200, "commits": 20, "submodules": 2, "nested": 1, "sub_files": 30, "sub_commits": 3,
         "nested_files": 10, "nested_commits": 2}
SIZE = dict(FULL)


def git(*args, cwd=None, stdin=None):
    proc = subprocess.run(["git", *args], cwd=cwd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode(errors="replace"))
        raise SystemExit("git %s failed" % " ".join(args))
    return proc.stdout.decode().strip()


class FastImport:
    """Writes commits into a bare repository through `git fast-import`."""

    def __init__(self, repo):
        self.proc = subprocess.Popen(["git", "-C", repo, "fast-import", "--quiet"], stdin=subprocess.PIPE)
        self.out = self.proc.stdin
        self.mark = 0
        self.clock = 1700000000

    def blob(self, data):
        self.mark += 1
        self.out.write(b"blob\nmark :%d\ndata %d\n" % (self.mark, len(data)) + data + b"\n")
        return self.mark

    def commit(self, ref, message, changes, parent=None):
        """changes: (mode, mark-or-sha, path)."""
        self.clock += 60
        self.out.write(b"commit %s\ncommitter bench <bench@example.invalid> %d +0000\n" % (ref.encode(), self.clock))
        m = message.encode()
        self.out.write(b"data %d\n%s\n" % (len(m), m))
        if parent:
            self.out.write(b"from %s\n" % parent.encode())
        for mode, ref_or_mark, path in changes:
            target = (":%d" % ref_or_mark) if isinstance(ref_or_mark, int) else ref_or_mark
            self.out.write(b"M %s %s %s\n" % (mode.encode(), target.encode(), path.encode()))
        self.out.write(b"\n")

    def reset(self, ref, source):
        self.out.write(b"reset %s\nfrom %s\n\n" % (ref.encode(), source.encode()))

    def close(self):
        self.out.close()
        if self.proc.wait() != 0:
            raise SystemExit("git fast-import failed")


def text_content(seed, words, low, high):
    r = random.Random(seed)
    n = r.randint(low, high)
    lines, size = [], 0
    while size < n:
        line = " ".join(r.choice(words) for _ in range(12)) + " %08x\n" % r.getrandbits(32)
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()


def make_bare(path):
    git("init", "-q", "--bare", "-b", "master", path)
    git("-C", path, "config", "uploadpack.allowReachableSHA1InWant", "true")
    git("-C", path, "config", "uploadpack.allowAnySHA1InWant", "true")


def build_library(path, seed, files, commits, words, gitmodules=None):
    """A submodule repository; returns the tip of master."""
    make_bare(path)
    fi = FastImport(path)
    names = ["lib%02d/src/file%04d.c" % (i % 8, i) for i in range(files)]
    first = [("100644", fi.blob(text_content(seed * 100000 + i, words, 2000, 9000)), n) for i, n in enumerate(names)]
    first.append(("100755", fi.blob(b"#!/bin/sh\necho build\n"), "tools/build.sh"))
    first.append(("120000", fi.blob(b"lib00/src"), "src"))
    fi.commit("refs/heads/master", "initial", first)
    rnd = random.Random(seed)
    for c in range(1, commits):
        changed = rnd.sample(range(files), min(10, files))
        fi.commit("refs/heads/master", "change %d" % c,
                  [("100644", fi.blob(text_content(seed * 100000 + i + c * 7, words, 2000, 9000)), names[i])
                   for i in changed])
    if gitmodules:
        text, links = gitmodules
        changes = [("100644", fi.blob(text.encode()), ".gitmodules")]
        changes += [("160000", sha, p) for p, sha in links]
        fi.commit("refs/heads/master", "add the nested submodule", changes)
    fi.close()
    git("-C", path, "repack", "-adq")
    return git("-C", path, "rev-parse", "refs/heads/master")


def build_repositories(srv):
    files, commits = SIZE["files"], SIZE["commits"]
    submodules, nested = SIZE["submodules"], SIZE["nested"]
    print("building the repositories (framework: %d files, %d commits; %d submodules, %d nested)"
          % (files, commits, submodules, nested), flush=True)
    rnd = random.Random(42)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
    os.makedirs(srv, exist_ok=True)
    nested_tips = [build_library(os.path.join(srv, "nested%02d.git" % n), 500 + n, SIZE["nested_files"],
                                 SIZE["nested_commits"], words)
                   for n in range(1, nested + 1)]
    sub_tips = []
    for s in range(1, submodules + 1):
        gitmodules = None
        if s <= nested:
            path = "third_party/nested"
            gitmodules = ('[submodule "%s"]\n\tpath = %s\n\turl = ../nested%02d.git\n' % (path, path, s),
                          [(path, nested_tips[s - 1])])
        sub_tips.append(build_library(os.path.join(srv, "sub%02d.git" % s), s, SIZE["sub_files"], SIZE["sub_commits"],
                                      words, gitmodules))

    repo = os.path.join(srv, "bench.git")
    make_bare(repo)
    fi = FastImport(repo)
    paths = ["src/mod%03d/dir%02d/file%05d.txt" % (i % 200, (i // 200) % 20, i) for i in range(files)]

    def content(i, rev):
        return text_content(i * 1000 + rev, words, 3000, 12000)

    fi.commit("refs/heads/main", "initial", [("100644", fi.blob(content(i, 0)), f) for i, f in enumerate(paths)])
    for c in range(1, commits):
        changed = rnd.sample(range(files), min(20, files))
        fi.commit("refs/heads/main", "change %d" % c, [("100644", fi.blob(content(i, c)), paths[i]) for i in changed])
        if c % 10 == 0:
            fi.reset("refs/heads/branch%02d" % (c // 10), "refs/heads/main")
        if c % 30 == 0:
            fi.reset("refs/tags/v%d.0" % (c // 30), "refs/heads/main")
    # A commit on each branch; the last branch starts from main.
    branches = (commits - 1) // 10 + 1
    for b in range(1, branches + 1):
        fi.commit("refs/heads/branch%02d" % b, "work on branch %d" % b,
                  [("100644", fi.blob(content(b, 1000 + b)), paths[(b * 97) % files])],
                  parent=None if b < branches else "refs/heads/main")
    modules = "".join('[submodule "components/sub%02d"]\n\tpath = components/sub%02d\n\turl = ../sub%02d.git\n'
                      % (s, s, s) for s in range(1, submodules + 1))
    changes = [("100644", fi.blob(modules.encode()), ".gitmodules"),
               ("100755", fi.blob(b"#!/usr/bin/env python3\nprint('tarvik')\n"), "tools/tarvik.py")]
    changes += [("160000", sub_tips[s - 1], "components/sub%02d" % s) for s in range(1, submodules + 1)]
    fi.reset("refs/heads/" + BRANCH, "refs/heads/main")
    fi.commit("refs/heads/" + BRANCH, "Release v5.4 with its components", changes)
    fi.out.write(b"reset refs/heads/master\nfrom refs/heads/main\n\n")
    fi.close()
    git("-C", repo, "symbolic-ref", "HEAD", "refs/heads/master")
    git("-C", repo, "repack", "-adq")


SERVER = r'''
import http.server, os, subprocess, sys
root, port_file = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def run(self):
        path, _, query = self.path.partition("?")
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL="1", REQUEST_METHOD=self.command,
                   PATH_INFO=path, QUERY_STRING=query, CONTENT_TYPE=self.headers.get("Content-Type", ""),
                   CONTENT_LENGTH=str(len(body)), GIT_PROTOCOL=self.headers.get("Git-Protocol", ""))
        r = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True)
        head, _, payload = r.stdout.partition(b"\r\n\r\n")
        status = 200
        headers = []
        for line in head.decode().split("\r\n"):
            k, _, v = line.partition(": ")
            if k.lower() == "status": status = int(v.split()[0])
            elif k: headers.append((k, v))
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
    do_GET = run
    do_POST = run
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(port_file, "w").write(str(s.server_address[1]))
s.serve_forever()
'''


def start_server(srv, work):
    port_file = os.path.join(work, "port")
    if os.path.exists(port_file):
        os.remove(port_file)
    proc = subprocess.Popen([sys.executable, "-c", SERVER, srv, port_file])
    for _ in range(100):
        if os.path.exists(port_file) and open(port_file).read():
            return proc, int(open(port_file).read())
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("the git server did not start")


SAMPLE_S = 0.02


def process_tree(root):
    """The process ids of root and all its descendants alive now."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces; the parent follows the state.
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    tree, grew = {root}, True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    return tree


def tree_pss_kib(root):
    total = 0
    for pid in process_tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass  # ended meanwhile
    return total


def measure(argv, log):
    """Runs argv; returns (wall seconds, processor seconds of the whole run,
    peak KiB of the whole process tree's Pss, sampled)."""
    start = time.monotonic()
    peak = 0
    with open(log, "wb") as err:
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)
        while True:
            peak = max(peak, tree_pss_kib(proc.pid))
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(SAMPLE_S)
    wall = time.monotonic() - start
    proc.returncode = code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.stderr.write(open(log, errors="replace").read())
        raise SystemExit("%s failed (exit status %d)" % (argv[0], code))
    return wall, usage.ru_utime + usage.ru_stime, peak


def tree_listing(top):
    """Every entry below top but .git ones: path -> (kind, mode, link target or content digest)."""
    out = {}
    for folder, dirs, names in os.walk(top):
        dirs[:] = [d for d in dirs if d != ".git"]
        for name in dirs + names:
            if name == ".git":
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            mode = st.st_mode & 0o777
            if os.path.islink(path):
                out[rel] = ("link", 0, os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir", mode, "")
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", mode, hashlib.sha1(f.read()).hexdigest())
    return out


def check_same(ours, theirs):
    a, b = tree_listing(ours), tree_listing(theirs)
    if a != b:
        only_a = sorted(set(a) - set(b))[:5]
        only_b = sorted(set(b) - set(a))[:5]
        differ = sorted(k for k in set(a) & set(b) if a[k] != b[k])[:5]
        raise SystemExit("the two checkouts differ: only ours %s, only git's %s, different %s"
                         % (only_a, only_b, differ))
    status = git("-C", ours, "status", "--porcelain", "--untracked-files=all", "--ignore-submodules=none")
    if status:
        raise SystemExit("git status is not clean on our clone:\n" + status)
    subs = subprocess.run(["git", "-C", ours, "submodule", "status", "--recursive"], capture_output=True,
                          check=True).stdout.decode().splitlines()
    if len(subs) != SIZE["submodules"] + SIZE["nested"] or any(not line.startswith(" ") for line in subs):
        raise SystemExit("git submodule status on our clone:\n" + "\n".join(subs))
    fsck = subprocess.run(["git", "-C", ours, "fsck", "--full", "--strict"], capture_output=True)
    if fsck.returncode != 0:
        raise SystemExit("git fsck failed on our clone:\n" + fsck.stderr.decode(errors="replace"))
    return len([v for v in a.values() if v[0] == "file"])


def order_balanced_median(ratios, ours_first):
    """The mean of the median ratio of the pairs where ours went first and
    that of the pairs where it went second."""
    firsts = [r for r, f in zip(ratios, ours_first) if f]
    seconds = [r for r, f in zip(ratios, ours_first) if not f]
    return (statistics.median(firsts) + statistics.median(seconds)) / 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=8, help="pairs of runs (even, at least %d)" % MIN_PAIRS)
    parser.add_argument("--bench", help="the driver (default: build/release, else build/test)")
    parser.add_argument("--workdir")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--smoke", action="store_true",
                        help="a short run for the test suite: the smallest repositories, 2 pairs, every check kept")
    args = parser.parse_args()
    if args.smoke:
        args.pairs = 2
        SIZE.update(SMOKE)
    if args.pairs < MIN_PAIRS or args.pairs % 2 != 0:
        raise SystemExit("--pairs must be even and at least %d: each side goes first in half of them" % MIN_PAIRS)

    bench = args.bench
    if not bench:
        for build in ("build/release", "build/test"):
            candidate = os.path.join(ROOT, build, "bench", "rux_bench_git_clone")
            if os.access(candidate, os.X_OK):
                bench = candidate
                break
    if not bench or not os.access(bench, os.X_OK):
        raise SystemExit("build the driver first: cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release "
                         "&& cmake --build build/release --target rux_bench_git_clone")
    bench = os.path.realpath(bench)
    print("driver:", bench)

    work = os.path.realpath(args.workdir or tempfile.mkdtemp(prefix="rux-bench-clone."))
    os.makedirs(work, exist_ok=True)
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, ".gitconfig"), "w") as f:
        f.write("[protocol]\n\tversion = 2\n")
    os.environ.update(HOME=home, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.path.join(home, ".gitconfig"),
                      GIT_TERMINAL_PROMPT="0", no_proxy="*", NO_PROXY="*")
    srv = os.path.join(work, "srv-smoke" if args.smoke else "srv")  # a work folder may hold both
    server = None
    try:
        if not os.path.isdir(os.path.join(srv, "bench.git")):
            build_repositories(srv)
        server, port = start_server(srv, work)
        mirror = "http://127.0.0.1:%d" % port
        runs = {
            "ours": lambda dest: [bench, mirror, "bench", VERSION, dest],
            "git": lambda dest: ["git", "clone", "-q", "--depth", "1", "--branch", BRANCH, "--recurse-submodules",
                                 "--shallow-submodules", "-j", "8", mirror + "/bench.git", dest],
        }
        results = {"ours": [], "git": []}
        ours_first = []
        first = random.randrange(2)
        print("%d pairs, ours first in pairs %s; every pair's clones are checked against each other"
              % (args.pairs, "1, 3, 5, ..." if first == 0 else "2, 4, 6, ..."), flush=True)
        for pair in range(args.pairs):
            order = ["ours", "git"] if (pair + first) % 2 == 0 else ["git", "ours"]
            ours_first.append(order[0] == "ours")
            for who in order:
                dest = os.path.join(work, who)
                shutil.rmtree(dest, ignore_errors=True)
                results[who].append(measure(runs[who](dest), os.path.join(work, who + ".log")))
            files = check_same(os.path.join(work, "ours"), os.path.join(work, "git"))
            print("pair %d (%s first): ours %6.2f s wall %6.2f s cpu %8d KiB   git %6.2f s wall %6.2f s cpu %8d KiB"
                  "   equal (%d files, status and fsck clean)"
                  % (pair + 1, order[0], *results["ours"][-1], *results["git"][-1], files), flush=True)
        wall_ratios = [o[0] / g[0] for o, g in zip(results["ours"], results["git"])]
        cpu_ratios = [o[1] / g[1] for o, g in zip(results["ours"], results["git"])]
        mem_ratios = [o[2] / g[2] for o, g in zip(results["ours"], results["git"])]
        print("clone of %s with %d submodules (%d nested), %d pairs:"
              % (BRANCH, SIZE["submodules"] + SIZE["nested"], SIZE["nested"], args.pairs))
        print("  median wall time: ours %.2f s, git %.2f s; median peak of the process tree: ours %.1f MiB, "
              "git %.1f MiB" % (statistics.median(r[0] for r in results["ours"]),
                                statistics.median(r[0] for r in results["git"]),
                                statistics.median(r[2] for r in results["ours"]) / 1024,
                                statistics.median(r[2] for r in results["git"]) / 1024))
        for label, ratios in (("wall time ours/git:     ", wall_ratios), ("processor time ours/git:", cpu_ratios),
                              ("peak memory ours/git:   ", mem_ratios)):
            print("  %s median %.2fx, order-balanced %.2fx (spread %.2fx to %.2fx)"
                  % (label, statistics.median(ratios), order_balanced_median(ratios, ours_first), min(ratios),
                     max(ratios)))
    finally:
        if server:
            server.kill()
            server.wait()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
