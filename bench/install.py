#!/usr/bin/env python3
"""Whole-installation benchmark: `rux install` against the same steps scripted by hand.

Builds the loopback maker world from the test fixtures (the framework
repositories with their nested submodules, the releases list, the tool
archives, the constraints files and a Python package index with the demo
wheels), serves it on 127.0.0.1 with tests/fixtures/maker_world.py, and
times, in alternating pairs (an even number; the order alternates from a
random start, so each side runs first equally often):

  ours:     rux --do-not-track true install -n true --tarvik-versions v5.4
            with the three mirrors pointed at the world (no mirror
            measurement) and --skip-prerequisites-check true (the
            prerequisites check asks the package manager, which a hermetic
            run must not reach), in a fresh temporary HOME
  scripted: one bash script doing by hand what the installation does:
            git clone --depth 1 --branch v5.4 --recurse-submodules
            --shallow-submodules from the same git server; curl, sha256sum
            -c and tar/unzip for each tool archive rux installs; curl of the
            constraints file; python3 -m venv and pip install -r of the core
            requirements with the constraints from the same package indexes,
            with the same pip options as rux (--upgrade, --prefer-binary) so
            both sides do the same work

After every pair it checks that both produced the same checkout (HEAD and
every submodule commit, git status clean on ours), the same tools (file
lists, modes and contents of the unpacked tool folders) and the same
packages (pip freeze of both environments). It prints the median ratio
ours/scripted, its spread, the order-balanced median (the mean of the
medians of the pairs where ours ran first and those where it ran second)
and the number of pairs.

With --profile it also runs rux once with -vv and prints where its time
goes: every output line with the time since the start at which rux logged it
and the time at which it reached the pipe. The two differ for the lines rux
holds back while its Python check runs beside the clone (those of the other
threads come out when the check's are done). The logged time is rux's own
stamp, which counts whole seconds: it is shown as the span of the second it
names (relative to the start), or, when the line reached the pipe within that
second, as its arrival (late by less than a second at most). Lines without a
stamp of their own (plain messages, the further lines of a record) show only
their arrival. The scripted side's commands are shown with the time bash started
each (bash -x with $EPOCHREALTIME).

Hermetic: every run gets its own temporary HOME (XDG folders, git
configuration with GIT_CONFIG_NOSYSTEM=1 and GIT_CONFIG_GLOBAL inside it,
pip without configuration files or proxies); the udev rules and the
os-release file are redirected into the HOME; nothing is installed
outside the work folder.

rux must be a test build (-DRUX_TESTING=ON: it takes the world's address
from RUX_TEST_ENDPOINTS); by default build/bench/rux, else build/test/rux.

With --smoke it runs 2 pairs, every check kept, as the test suite does (the
test `bench_install`) so that a benchmark that no longer runs fails the suite.

Usage: bench/install.py [--pairs N] [--rux PATH] [--python PATH]
                        [--workdir DIR] [--keep] [--profile] [--smoke]
"""

import argparse
import calendar
import hashlib
import json
import os
import random
import re
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
VERSION = "v5.4"
STUB = "ombrix/vesk-tarvik"
# The pip options both sides pass beside the requirement file.
PIP_OPTIONS = ["--upgrade", "--prefer-binary"]


def run(argv, env=None, cwd=None, what=None):
    proc = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace"))
        raise SystemExit("%s failed (exit status %d)" % (what or " ".join(argv), proc.returncode))
    return proc.stdout.decode(errors="replace")


def build_fixture(script, out, python):
    """Runs a fixture builder into `out` (once; kept in the work folder)."""
    if os.path.exists(os.path.join(out, "manifest.json")):
        return
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, HOME=out, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.path.join(out, ".gitconfig"))
    run([python, os.path.join(FIXTURES, script), out], env=env, what=script)


class World:
    """The maker world server on a free loopback port."""

    def __init__(self, work, python):
        fw = os.path.join(work, "fixture-framework")
        wheels = os.path.join(work, "fixture-wheels")
        build_fixture("make_framework_repo.py", fw, python)
        build_fixture("make_wheels.py", wheels, python)
        self.manifest = json.load(open(os.path.join(fw, "manifest.json")))
        self.root = os.path.join(work, "world", "root")
        self.git_root = os.path.join(work, "world", "git")
        shutil.rmtree(os.path.join(work, "world"), ignore_errors=True)
        shutil.copytree(os.path.join(fw, "www"), self.root, symlinks=True)
        shutil.copytree(os.path.join(fw, "git"), self.git_root, symlinks=True)
        shutil.copytree(os.path.join(wheels, "packages"), os.path.join(self.root, "packages"))
        with open(os.path.join(self.root, "index.html"), "w") as f:
            f.write("<html>the maker's download server</html>\n")
        self.log = open(os.path.join(work, "world", "server.log"), "wb")
        self.proc = subprocess.Popen(
            [python, os.path.join(FIXTURES, "maker_world.py"), "--root", self.root, "--git-root", self.git_root,
             "--parent-pid", str(os.getpid())],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.stop()
            raise SystemExit("the maker world did not start (see %s)" % self.log.name)
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])

    def endpoints(self):
        return json.dumps({
            "code_host_url": "https://github.com",  # the host the fixture's tool addresses name
            "raw_content_url": self.base,
            "mirror_code_host": "mirror-code-host.invalid",
            "download_server_url": self.base,
            "download_server_cn_url": self.base,
            "pypi_url": self.base + "/simple",
            "pypi_mirror_2_url": self.base + "/pypi/simple",
            "pypi_mirror_3_url": self.base + "/simple",
            "pypi_mirror_4_url": self.base + "/simple",
            "telemetry_connection_string": "",
        })

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def hermetic_env(home, world, python_bin):
    """The environment of one run: everything inside `home`."""
    for folder in ("etc/udev/rules.d", ".local/share", ".config", "tmp"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    with open(os.path.join(home, "etc", "os-release"), "w") as f:
        f.write("ID=debian\n")
    with open(os.path.join(home, ".gitconfig"), "w") as f:
        f.write("")
    return {
        "HOME": home,
        "PATH": python_bin,
        "LANG": "C.UTF-8",
        "TMPDIR": os.path.join(home, "tmp"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_CONFIG_GLOBAL": os.path.join(home, ".gitconfig"),
        "GIT_TERMINAL_PROMPT": "0",
        "PIP_CONFIG_FILE": "/dev/null",
        "PIP_NO_INPUT": "1",
        "no_proxy": "*",
        "RUX_TEST_ENDPOINTS": world.endpoints(),
        "RUX_TEST_OS_RELEASE": os.path.join(home, "etc", "os-release"),
        "RUX_TEST_UDEV_RULES_DIR": os.path.join(home, "etc", "udev", "rules.d"),
    }


def rux_argv(rux, world, verbose=False):
    return [rux, *(["-vv"] if verbose else []), "--do-not-track", "true", "install", "-n", "true",
            "--tarvik-versions", VERSION, "--skip-prerequisites-check", "true",
            "--tarvik-mirror", world.base + "/git", "--mirror", world.base, "--pypi-mirror", world.base + "/simple"]


def tools_to_install(tools_json):
    """What a non-interactive rux installation installs of the tool list: every
    tool but QEMU that has a download for the host (linux-amd64, or any
    platform), in its recommended version, else its first one."""
    chosen = []
    for tool in json.load(open(tools_json))["tools"]:
        if "qemu" in tool["name"]:
            continue
        versions = [v for v in tool["versions"] if v.get("status") == "recommended"] or tool["versions"][:1]
        for version in versions:
            download = version.get("linux-amd64") or version.get("any")
            if download:
                chosen.append((tool, version["name"], download))
                break
    return chosen


# The programs both sides may run: a PATH of these alone, so that no program
# of the machine (a ninja, say) counts as an installed tool.
PROGRAMS = ["bash", "sh", "dash", "env", "git", "curl", "sha256sum", "tar", "gzip", "xz", "unzip", "bsdtar", "sed",
            "grep", "awk", "mawk", "mktemp", "rm", "mkdir", "cat", "cp", "mv", "ln", "ls", "chmod", "uname", "id",
            "readlink", "realpath", "dirname", "basename", "tr", "head", "tail", "sort", "cut", "printf", "echo",
            "true", "false", "test", "which", "wc", "touch", "date", "sleep", "find", "xargs"]


def program_folder(work, python):
    """A folder of links to the chosen programs, python3 among them."""
    folder = os.path.join(work, "bin")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name in PROGRAMS:
        found = shutil.which(name, path="/usr/bin:/bin")
        if found:
            os.symlink(found, os.path.join(folder, name))
    os.symlink(python, os.path.join(folder, "python3"))
    return folder


def scripted_steps(world, top, python):
    """The bash script of the scripted side, installing below `top`."""
    fw = os.path.join(top, VERSION, "vesk-tarvik")
    dist = os.path.join(top, "dist")
    tools = os.path.join(top, "tools")
    venv = os.path.join(top, "python_env")
    repo = "%s/git/%s.git" % (world.base, STUB)
    q = shlex_quote
    lines = ["set -euo pipefail",
             "git clone -q -c advice.detachedHead=false --depth 1 --branch %s --recurse-submodules "
             "--shallow-submodules %s %s" % (VERSION, q(repo), q(fw)),
             "mkdir -p %s %s" % (q(dist), q(tools))]
    tools_json = os.path.join(world.git_checkout_for_plan, "tools", "tools.json")
    for tool, version, download in tools_to_install(tools_json):
        url = download["url"].replace("https://github.com", world.base)
        archive = os.path.join(dist, url.rsplit("/", 1)[1])
        dest = os.path.join(tools, tool["name"], version)
        strip = int(tool.get("strip_container_dirs") or 0)
        lines.append("curl -fsS -o %s %s" % (q(archive), q(url)))
        lines.append("echo %s | sha256sum -c --quiet -" % q(download["sha256"] + "  " + archive))
        lines.append("mkdir -p %s" % q(dest))
        if archive.endswith(".zip"):
            if strip:
                lines.append("bsdtar -xf %s -C %s --strip-components %d" % (q(archive), q(dest), strip))
            else:
                lines.append("unzip -q %s -d %s" % (q(archive), q(dest)))
        else:
            lines.append("tar -xf %s -C %s --strip-components %d" % (q(archive), q(dest), strip))
    constraints = os.path.join(tools, "vesktarvik.constraints.%s.txt" % VERSION)
    lines.append("curl -fsS -o %s %s" % (q(constraints), q(world.base + "/dl/vesk-tarvik/" + os.path.basename(constraints))))
    lines.append("%s -m venv %s" % (q(python), q(venv)))
    lines.append("%s -m pip install -q -r %s %s --constraint %s --index-url %s --extra-index-url %s"
                 % (q(os.path.join(venv, "bin", "python3")), q(os.path.join(fw, "tools/requirements/requirements.core.txt")),
                    " ".join(PIP_OPTIONS), q(constraints), q(world.base + "/pypi/"), q(world.base + "/simple")))
    return "\n".join(lines) + "\n"


def shlex_quote(text):
    import shlex
    return shlex.quote(text)


def timed(argv, env, cwd, log):
    start = time.monotonic()
    with open(log, "wb") as out:
        code = subprocess.call(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    wall = time.monotonic() - start
    if code != 0:
        sys.stderr.write(open(log, errors="replace").read()[-6000:])
        raise SystemExit("%s failed (exit status %d); its output is in %s" % (argv[0], code, log))
    return wall


def is_rux_mark(rel, st):
    """Whether the entry at `rel` (relative to a folder rux made) is one of
    rux's own mark files: a regular file named `.rux-made`, or `rux-made`
    inside a `.git` folder. The scripted side makes none."""
    parts = rel.split(os.sep)
    if not stat.S_ISREG(st.st_mode):
        return False
    return parts[-1] == ".rux-made" or parts[-2:] == [".git", "rux-made"]


def tree_listing(top, ours=False):
    """path -> (kind, link target or content digest) of every entry below top,
    and path -> permission bits of every file; with `ours`, without rux's own
    mark files (is_rux_mark)."""
    out, modes = {}, {}
    for folder, dirs, names in os.walk(top):
        for name in dirs + names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            if ours and is_rux_mark(rel, st):
                continue
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir", "")
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", hashlib.sha256(f.read()).hexdigest())
                modes[rel] = st.st_mode & 0o777
    return out, modes


# Files whose permission bits differ between the two sides (reported, not failed).
MODE_NOTES = set()


def git_out(env, *args):
    return run(["git", *args], env=env).rstrip("\n")


def checkout_state(fw, env):
    head = git_out(env, "-C", fw, "rev-parse", "HEAD").strip()
    subs = git_out(env, "-C", fw, "submodule", "status", "--recursive").splitlines()
    return head, sorted(line.strip() for line in subs), subs


def compare(ours_home, scripted_top, world, env, python_tools):
    """Raises SystemExit when the two installations differ; returns a summary."""
    ours_top = os.path.join(ours_home, ".ombrix")
    ours_fw = os.path.join(ours_top, VERSION, "vesk-tarvik")
    our_fw_state = checkout_state(ours_fw, env)
    their_fw_state = checkout_state(os.path.join(scripted_top, VERSION, "vesk-tarvik"), env)
    if our_fw_state[:2] != their_fw_state[:2]:
        raise SystemExit("the checkouts differ:\nours %s\nscripted %s" % (our_fw_state[:2], their_fw_state[:2]))
    if any(not line.startswith(" ") for line in our_fw_state[2]):
        raise SystemExit("git submodule status on our checkout:\n" + "\n".join(our_fw_state[2]))
    status = git_out(env, "-C", ours_fw, "status", "--porcelain", "--untracked-files=all", "--ignore-submodules=none")
    if status:
        raise SystemExit("git status is not clean on our checkout:\n" + status)

    names = sorted(os.listdir(os.path.join(scripted_top, "tools")))
    names = [n for n in names if os.path.isdir(os.path.join(scripted_top, "tools", n))]
    ours_tools = os.path.join(ours_top, "tools")
    ours_names = sorted(n for n in os.listdir(ours_tools) if n in python_tools)
    if ours_names != names:
        raise SystemExit("the tool folders differ: ours %s, scripted %s" % (ours_names, names))
    files = 0
    for name in names:
        a, a_modes = tree_listing(os.path.join(ours_tools, name), ours=True)
        b, b_modes = tree_listing(os.path.join(scripted_top, "tools", name))
        if a != b:
            differ = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))[:5]
            raise SystemExit("the tool folder %s differs: %s" % (name, differ))
        for rel in sorted(k for k in a_modes if a_modes[k] != b_modes.get(k)):
            MODE_NOTES.add("%s/%s: ours %o, scripted %o" % (name, rel, a_modes[rel], b_modes[rel]))
        files += sum(1 for v in a.values() if v[0] == "file")

    ours_venv = find_venv(ours_top)
    freeze = [run([os.path.join(v, "bin", "python3"), "-m", "pip", "freeze", "--all", "--disable-pip-version-check"],
                  env=env).splitlines() for v in (ours_venv, os.path.join(scripted_top, "python_env"))]
    if freeze[0] != freeze[1]:
        raise SystemExit("the Python packages differ:\nours %s\nscripted %s" % freeze)
    return "%d tools, %d files; %d submodules; %d packages" % (len(names), files, len(our_fw_state[1]), len(freeze[0]))


def find_venv(top):
    """The Python environment rux made below the installation folder."""
    for folder, dirs, names in os.walk(top):
        if "pyvenv.cfg" in names:
            return folder
        dirs[:] = [d for d in dirs if d not in (".git", "vesk-tarvik")]
    raise SystemExit("no Python environment found below " + top)


# The stamp rux puts before every log line (whole seconds, local time: TZ=UTC
# in the profiled run).
LOG_STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) - [A-Z]+ - ")


def arriving_lines(stream, start):
    """The lines read from the pipe, each with the seconds since `start` at
    which its end arrived: read unbuffered, as the bytes come."""
    pending = b""
    fd = stream.fileno()
    while True:
        chunk = os.read(fd, 65536)
        now = time.monotonic() - start
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            yield now, line.decode(errors="replace")
    if pending:
        yield time.monotonic() - start, pending.decode(errors="replace")


def profile(rux, world, work, python_bin):
    """One run of rux with -vv; every output line with the time since the
    start at which rux logged it and at which it reached the pipe."""
    home = os.path.join(work, "profile-home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    env = dict(hermetic_env(home, world, python_bin), TZ="UTC")
    print("%-11s %8s  %s" % ("logged (s)", "shown", "line (logged: rux's stamp, to the second, or the arrival "
                             "when it falls within that second)"))
    start_wall = time.time()
    start = time.monotonic()
    proc = subprocess.Popen(rux_argv(rux, world, verbose=True), env=env, cwd=home, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
    held = 0
    for shown, line in arriving_lines(proc.stdout, start):
        stamp = LOG_STAMP.match(line)
        logged = "-"
        if stamp:
            second = calendar.timegm(time.strptime(stamp.group(1), "%Y-%m-%d %H:%M:%S")) - start_wall
            if second <= shown < second + 1:
                logged = "%.3f" % shown
            else:
                logged = "%.1f-%.1f" % (max(second, 0.0), second + 1)
                held += 1
        print("%-11s %8.3f  %s" % (logged, shown, line[:160]))
    proc.wait()
    print("%-11s %8.3f  exit status %d; %d lines reached the pipe after the second they were logged in"
          % ("", time.monotonic() - start, proc.returncode, held))
    shutil.rmtree(home, ignore_errors=True)


def profile_scripted(world, work, python_bin, python):
    """One run of the scripted steps, each command with the seconds since the start."""
    home = os.path.join(work, "profile-scripted-home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    env = hermetic_env(home, world, python_bin)
    script = os.path.join(work, "profile-scripted.sh")
    with open(script, "w") as f:
        f.write("PS4='+ ${EPOCHREALTIME} '\n" + scripted_steps(world, os.path.join(home, "install"), python))
    start = time.time()
    proc = subprocess.run(["bash", "-x", script], env=env, cwd=home, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    end = time.time()
    for line in proc.stderr.decode(errors="replace").splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0].startswith("+"):
            try:
                print("%7.3f  %s" % (float(parts[1]) - start, parts[2][:150]))
                continue
            except ValueError:
                pass
        print("         " + line[:150])
    print("%7.3f  exit status %d" % (end - start, proc.returncode))
    shutil.rmtree(home, ignore_errors=True)


def order_balanced_median(ratios, ours_first):
    firsts = [r for r, f in zip(ratios, ours_first) if f]
    seconds = [r for r, f in zip(ratios, ours_first) if not f]
    return (statistics.median(firsts) + statistics.median(seconds)) / 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=8, help="pairs of runs (rounded up to an even number)")
    parser.add_argument("--rux", help="the rux binary of a test build (default build/bench/rux, else build/test/rux)")
    parser.add_argument("--python", default="/usr/bin/python3", help="the interpreter both sides use as python3")
    parser.add_argument("--workdir")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--profile", action="store_true", help="also show where the time of one rux run goes")
    parser.add_argument("--smoke", action="store_true",
                        help="a short run for the test suite: 2 pairs, every check kept")
    args = parser.parse_args()
    pairs = 2 if args.smoke else max(2, args.pairs + args.pairs % 2)

    rux = args.rux
    if not rux:
        for build in ("build/bench", "build/test"):
            candidate = os.path.join(ROOT, build, "rux")
            if os.access(candidate, os.X_OK):
                rux = candidate
                break
    if not rux or not os.access(rux, os.X_OK):
        raise SystemExit("build rux with -DRUX_TESTING=ON first (cmake --build build/test --target rux)")
    rux = os.path.realpath(rux)
    print("rux:", rux)

    work = os.path.realpath(args.workdir or tempfile.mkdtemp(prefix="rux-bench-install."))
    os.makedirs(work, exist_ok=True)
    # The programs of both sides, python3 the chosen interpreter.
    python_bin = program_folder(work, args.python)
    link = os.path.join(python_bin, "python3")
    print("python3:", run([link, "--version"]).strip() or args.python)

    world = None
    try:
        world = World(work, args.python)
        # The tool list of the version, read from the served repository.
        plan = os.path.join(work, "plan")
        shutil.rmtree(plan, ignore_errors=True)
        plan_env = hermetic_env(os.path.join(work, "plan-home"), world, python_bin)
        run(["git", "clone", "-q", "-c", "advice.detachedHead=false", "--depth", "1", "--branch", VERSION,
             os.path.join(world.git_root, STUB + ".git"), plan], env=plan_env)
        world.git_checkout_for_plan = plan
        python_tools = {t["name"] for t in json.load(open(os.path.join(plan, "tools", "tools.json")))["tools"]}

        if args.profile:
            profile(rux, world, work, python_bin)
            profile_scripted(world, work, python_bin, link)

        results = {"ours": [], "scripted": []}
        ours_first = []
        first = random.choice(["ours", "scripted"])
        summary = None
        for pair in range(pairs):
            order = [first, "scripted" if first == "ours" else "ours"]
            if pair % 2:
                order.reverse()
            ours_first.append(order[0] == "ours")
            homes = {}
            for who in order:
                home = os.path.join(work, who + "-home")
                shutil.rmtree(home, ignore_errors=True)
                os.makedirs(home)
                homes[who] = home
                env = hermetic_env(home, world, python_bin)
                log = os.path.join(work, who + ".log")
                if who == "ours":
                    wall = timed(rux_argv(rux, world), env, home, log)
                else:
                    script = os.path.join(work, "scripted.sh")
                    with open(script, "w") as f:
                        f.write(scripted_steps(world, os.path.join(home, "install"), link))
                    wall = timed(["bash", script], env, home, log)
                results[who].append(wall)
            check_env = hermetic_env(os.path.join(work, "check-home"), world, python_bin)
            summary = compare(homes["ours"], os.path.join(homes["scripted"], "install"), world, check_env,
                              python_tools)
            print("pair %2d (%s first): ours %6.3f s   scripted %6.3f s   ratio %.3f   same result: %s"
                  % (pair + 1, order[0], results["ours"][-1], results["scripted"][-1],
                     results["ours"][-1] / results["scripted"][-1], summary), flush=True)
        ratios = [o / s for o, s in zip(results["ours"], results["scripted"])]
        print("installation of %s (clone with 2 nested submodules, tools, Python environment), %d pairs:"
              % (VERSION, pairs))
        print("  ours median %.3f s, scripted median %.3f s"
              % (statistics.median(results["ours"]), statistics.median(results["scripted"])))
        for note in sorted(MODE_NOTES):
            print("  note: permission bits differ: " + note)
        print("  wall time ours/scripted: median %.3fx (order-balanced %.3fx), spread %.3fx to %.3fx, pairs %d"
              % (statistics.median(ratios), order_balanced_median(ratios, ours_first), min(ratios), max(ratios),
                 pairs))
    finally:
        if world:
            world.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
