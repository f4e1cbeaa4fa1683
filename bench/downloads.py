#!/usr/bin/env python3
"""Downloads, checksums and unpacking against the reference tools.

Makes a 256 MiB file, and archives of a real file tree (the toolchain
folders /usr/lib/gcc and /usr/include of this machine, about 400 MiB): a
.tar.xz packed by `xz -T0` at the default preset (many 24 MiB blocks, as the
maker's archives are), one packed by `xz -T0 -9` (a few 192 MiB blocks, too
large to decode several at once in bounded memory), a single-block .tar.xz
(`xz -T1`) and a .zip of /usr/include (a source tree). It serves the file on
127.0.0.1 and runs, in the same run, pairs of ours and the reference on the
same input:

  download        rux_bench_downloads download         vs  curl -s -f -o
  download+sha256 rux_bench_downloads download-sha256  vs  curl -s -f -o, then openssl dgst -sha256
                  (ours hashes the blocks while it writes them, as the tool installation does)
  checksum        rux_bench_downloads checksum  vs  openssl dgst -sha256, and vs sha256sum
  unpack (each)   rux_bench_downloads unpack    vs  bsdtar -xf -C

The number of pairs is even; which side goes first alternates from pair to
pair, starting on a random side, so that each side goes first equally often.
Every output is checked: the downloaded files equal the served file (cmp),
the digest our download computed is openssl's, our checksum answer agrees
with the digest of both reference tools (and a wrong digest is refused), and
our unpacked tree equals bsdtar's (diff -r, then the type and permission bits
of every path and the target of every symbolic link; from a zip ours
restores no permission bits, so there they are checked to be 0666 for files
and 0777 for folders less the umask). Archives are unpacked into folders
nine levels below the root of the file system, as deep as a real
installation's tool folder.

Every pair is printed as it ends: the wall time and the processor time
(user and system, the process and everything it started) of each side and
their ratios. For each operation it then prints the median of the per-pair
wall-time ratios (ours / reference), the order-balanced median (the mean of
the median over the pairs where ours went first and the median over those
where it went second), their spread (lowest and highest ratio), the target,
the median processor-time ratio and its spread, and the peak resident
memory of both sides as `/usr/bin/time -f %M` reports it (package time),
every unpacking's against its memory target: at most 1.5 times bsdtar's,
but for the default-preset `xz -T0` archive, whose blocks ours decodes side
by side (each whole, with its dictionary), at most what the threads the
decoder chooses need (as many as the processors this run may use, up to 8,
and as fit the decoder's budget of 256 MiB, each holding the largest block,
compressed and decoded, its dictionary and 1 MiB), and 32 MiB beside them,
with at least 16 MiB of that to spare. With --xz-processors 4,6 that
unpacking is measured again with both sides pinned to the first 4 and the
first 6 processors of the run (its decoder then chooses as many threads).
The wall-time targets: the `xz -T0` archive at most 0.6 times bsdtar's, the
`xz -T0 -9` one at most 1.0, the single-block one at most 1.05, the .zip at
most 0.7; the download at most 0.7 times curl's, the checksum at most
openssl's and sha256sum's, and the download's peak memory under 32 MiB.
Once every operation has run, a missed target (a median, plain or
order-balanced, above its time target, or a peak above its memory target)
makes the benchmark fail with status 1, naming each one.
The driver is linked as the command line `rux` is (it loads the code over
libcurl from rux-net.so and that over libarchive from rux-archive.so beside
it on first use), so the memory is the product's own.

With --smoke it runs on the smallest inputs (a 4 MiB file, archives of a
tree of about 1 MiB that it makes, with nested folders, an executable, a
read-only and an empty file, an empty folder and a link; the xz -T0 ones
packed in 64 KiB blocks so that they still hold several), 2 pairs, every
output checked and no target judged (time or memory), without the syncs
between runs, as the test suite does (the test `bench_downloads`) so that a
benchmark that no longer runs fails the suite.

Usage: bench/downloads.py --bench PATH [--pairs N] [--workdir DIR] [--keep] [--only TEXT]
                          [--xz-processors N[,N...]] [--smoke]
PATH is the rux_bench_downloads program of an optimised build, made beside
rux-net.so and rux-archive.so in the build folder (see README).
Only the archives of the operations that run are packed (--only TEXT runs
those whose name holds TEXT); with --workdir, archives already made there by
an earlier run are reused. Packing the `xz -T0 -9` archive takes a few
minutes (its two 192 MiB blocks are packed side by side at about 2 MB/s
each), the single-block one about five.
"""

import argparse
import os
import random
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
BIG_FILE_SIZE = 256 * MIB
TREE_FOLDERS = ("/usr/lib/gcc", "/usr/include")  # packed as lib/gcc and include
ZIP_FOLDER = "/usr/include"
MIN_PAIRS = 8
# The smoke run's inputs (--smoke): the smallest that still take every path,
# several xz blocks included: a file of a few MiB, and a small tree made in
# the work folder (make_smoke_tree) whose xz archives are packed in small
# blocks.
SMOKE_FILE_SIZE = 4 * MIB
SMOKE_XZ_BLOCK = "--block-size=64KiB"
# Whether the run is a smoke run: no sync between the runs either (they set
# the page cache and the disk to the same state for the timings only).
SMOKE = False
DEST_DEPTH = 9
TIME = "/usr/bin/time"
# The multi-threaded xz decoder (src/lib/archives/xz_stream.hpp): its memory budget
# (kXzMemoryBudget, at most a quarter of the machine's memory) and its most
# threads (kMaxXzThreads). It decodes as many blocks side by side as there
# are processors and as fit the budget, each thread holding the largest
# block whole (compressed and decoded) with its dictionary and its
# bookkeeping (kThreadBookkeeping in xz_stream.cpp).
XZ_MEMORY_BUDGET_MIB = 256
XZ_MAX_THREADS = 8
XZ_THREAD_BOOKKEEPING = MIB
# Beside the decoder: the process, libarchive and the read and write buffers.
UNPACK_MEMORY_BESIDE_MIB = 32
# Of that, what must be left to spare.
UNPACK_MEMORY_SPARE_MIB = 16
# Every other unpacking decodes as bsdtar does, one block at a time.
UNPACK_MEMORY_RATIO = 1.5

SERVER = r"""
import functools, http.server, os, sys
root = sys.argv[1]
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def copyfile(self, source, outputfile):
        # sendfile keeps the server from setting the pace.
        offset = 0
        size = os.fstat(source.fileno()).st_size
        while offset < size:
            sent = os.sendfile(self.connection.fileno(), source.fileno(), offset, size - offset)
            if sent == 0:
                break
            offset += sent
handler = functools.partial(Handler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class BenchFailure(Exception):
    pass


def make_big_file(path, size):
    with open(path, "wb") as out:
        for _ in range(size // MIB):
            out.write(os.urandom(MIB))


def run(argv, cwd=None, shell=False):
    result = subprocess.run(argv, cwd=cwd, shell=shell, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise BenchFailure("%s failed (%d): %s" % (argv if shell else argv[0], result.returncode,
                                                   result.stderr.decode(errors="replace").strip()))
    return result.stdout.decode(errors="replace")


def timed(argv, expect_status=0):
    """Runs a command under /usr/bin/time: its wall time in seconds, processor
    time in seconds (user and system, of the command and all it started),
    peak resident memory in KiB and standard output."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(prefix="rux-bench-time-") as peak:
        start = time.perf_counter()
        process = subprocess.Popen([TIME, "-f", "%M", "-o", peak.name, "--"] + argv, stdout=out, stderr=err)
        _, wait_status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(wait_status)
        cpu = usage.ru_utime + usage.ru_stime
        if process.returncode != expect_status:
            err.seek(0)
            raise BenchFailure("%s exited with %d: %s" % (" ".join(argv), process.returncode,
                                                           err.read().decode(errors="replace").strip()))
        lines = [line for line in open(peak.name).read().splitlines() if line.strip()]
        if not lines or not lines[-1].strip().isdigit():
            raise BenchFailure("%s gave no peak memory for %s: %r" % (TIME, argv[0], lines))
        out.seek(0)
        return elapsed, cpu, int(lines[-1]), out.read().decode(errors="replace")


def xz_blocks(path):
    for line in run(["xz", "--robot", "--list", path]).splitlines():
        fields = line.split("\t")
        if fields[0] == "totals":
            return int(fields[2])
    raise BenchFailure("xz --list gave no totals for %s" % path)


def xz_decoder_need_mib(path, processors):
    """What the multi-threaded decoder's threads need for this archive, in
    MiB, and the number of threads: as src/lib/archives/xz_stream.cpp chooses them,
    from the largest block (compressed and decoded, with its dictionary), on
    so many processors."""
    blocks, largest = 0, 0
    for line in run(["xz", "--robot", "--list", "-vv", path]).splitlines():
        fields = line.split("\t")
        if fields[0] == "block":
            blocks += 1
            largest = max(largest, int(fields[6]) + int(fields[7]) + int(fields[14]))
    if not blocks:
        raise BenchFailure("xz --list gave no blocks for %s" % path)
    physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    budget = min(XZ_MEMORY_BUDGET_MIB * MIB, physical // 4)
    threads = min(budget // largest, blocks, processors, XZ_MAX_THREADS)
    if threads < 2:
        return None, threads  # decoded by one decoder, as bsdtar does
    return threads * (largest + XZ_THREAD_BOOKKEEPING) / MIB, threads


def deep_folder(base, name):
    """A folder below base whose absolute path has DEST_DEPTH components (more if base is deeper)."""
    path = os.path.join(os.path.abspath(base), name)
    depth = len([part for part in path.split(os.sep) if part])
    level = 1
    while depth < DEST_DEPTH:
        path = os.path.join(path, "level%d" % level)
        level += 1
        depth += 1
    return path


def tree_listing(root):
    """Relative path -> (file type and permission bits, link target) of everything below root."""
    listing = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            target = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
            listing[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), target)
    return listing


def same_tree(ours, reference, zip_modes=False):
    """Checks that our unpacked tree is bsdtar's. With zip_modes, permission bits
    are not taken from bsdtar's tree: ours restores none from a zip, and its
    files and folders get 0666 and 0777 less the umask."""
    result = subprocess.run(["diff", "-r", "--no-dereference", "-q", ours, reference],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise BenchFailure("unpacked trees differ:\n%s" % result.stdout.decode(errors="replace")[:2000])
    a, b = tree_listing(ours), tree_listing(reference)
    if a.keys() != b.keys():
        raise BenchFailure("unpacked trees list different paths: %s"
                           % sorted(a.keys() ^ b.keys())[:10])
    umask = os.umask(0)
    os.umask(umask)
    for path in a:
        expected = b[path]
        if zip_modes:
            kind, _, target = expected
            expected = (kind, (0o777 if kind == stat.S_IFDIR else 0o666) & ~umask, target)
        if a[path] != expected:
            raise BenchFailure("%s differs: ours %s, expected %s" % (path, a[path], expected))
    if not a:
        raise BenchFailure("nothing was unpacked")


def same_file(path, reference):
    result = subprocess.run(["cmp", path, reference], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise BenchFailure("%s differs from %s: %s" % (path, reference, result.stdout.decode(errors="replace")))


def sync():
    if not SMOKE:
        subprocess.run(["sync"], check=False)


def make_smoke_tree(work):
    """The smoke run's file tree, about 1 MiB: text files in nested folders,
    an executable, a read-only file, an empty file and folder, and a
    symbolic link. Returns its folder."""
    top = os.path.join(work, "smoke-tree")
    shutil.rmtree(top, ignore_errors=True)
    rnd = random.Random(7)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(500)]
    for i in range(40):
        folder = os.path.join(top, "src", "part%d" % (i % 4), "level%d" % (i % 3))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%02d.txt" % i), "w") as f:
            for _ in range(250):
                f.write(" ".join(rnd.choice(words) for _ in range(10)) + "\n")
    os.makedirs(os.path.join(top, "bin"))
    os.makedirs(os.path.join(top, "empty"))
    tool = os.path.join(top, "bin", "tool")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho tool\n")
    os.chmod(tool, 0o755)
    fixed = os.path.join(top, "src", "read-only.txt")
    with open(fixed, "w") as f:
        f.write("read only\n")
    os.chmod(fixed, 0o444)
    open(os.path.join(top, "src", "empty.txt"), "w").close()
    os.symlink("bin/tool", os.path.join(top, "tool-link"))
    return top


class Measure:
    """One operation measured in pairs of ours and the reference."""

    def __init__(self, name, reference_name, target, ours, reference, prepare=None, check=None,
                 memory_target=None, memory_limit_mib=None, memory_spare_mib=0):
        self.name = name
        self.reference_name = reference_name
        self.target = target
        self.memory_target = memory_target
        self.memory_limit_mib = memory_limit_mib
        self.memory_spare_mib = memory_spare_mib
        self.memory_limit_why = ""
        self.ours = ours
        self.reference = reference
        self.prepare = prepare
        self.check = check
        self.ratios = []
        self.cpu_ratios = []
        self.ours_first = []
        self.ours_times = []
        self.reference_times = []
        self.peak_kib = 0
        self.reference_peak_kib = 0

    def pair(self, ours_first):
        if self.prepare:
            self.prepare()
        sync()
        sides = [("ours", self.ours), ("reference", self.reference)]
        if not ours_first:
            sides.reverse()
        times, cpus, peaks = {}, {}, {}
        ours_output = ""
        for side, argv in sides:
            elapsed, cpu, peak, output = timed(argv)
            times[side], cpus[side], peaks[side] = elapsed, cpu, peak
            if side == "ours":
                self.peak_kib = max(self.peak_kib, peak)
                ours_output = output
            else:
                self.reference_peak_kib = max(self.reference_peak_kib, peak)
            sync()
        if self.check:
            self.check(ours_output)
        self.ours_times.append(times["ours"])
        self.reference_times.append(times["reference"])
        self.ratios.append(times["ours"] / times["reference"])
        self.cpu_ratios.append(cpus["ours"] / max(cpus["reference"], 1e-3))
        self.ours_first.append(ours_first)
        print("  pair %2d (%-9s first): ours %7.3f s wall %7.3f s cpu %7.1f MiB   ref %7.3f s wall %7.3f s cpu "
              "%7.1f MiB   wall %.2fx cpu %.2fx  checked"
              % (len(self.ratios), "ours" if ours_first else "reference", times["ours"], cpus["ours"],
                 peaks["ours"] / 1024, times["reference"], cpus["reference"], peaks["reference"] / 1024,
                 self.ratios[-1], self.cpu_ratios[-1]), flush=True)

    def time_met(self):
        return self.target is None or max(statistics.median(self.ratios), self.balanced_median()) <= self.target

    def memory_met(self):
        if self.memory_target is not None and self.peak_kib > self.memory_target * self.reference_peak_kib:
            return False
        if self.memory_limit_mib is not None and \
                self.peak_kib > (self.memory_limit_mib - self.memory_spare_mib) * 1024:
            return False
        return True

    def balanced_median(self):
        first = [r for r, f in zip(self.ratios, self.ours_first) if f]
        second = [r for r, f in zip(self.ratios, self.ours_first) if not f]
        return (statistics.median(first) + statistics.median(second)) / 2

    def line(self):
        median = statistics.median(self.ratios)
        balanced = self.balanced_median()
        if self.target is None:
            target, mark = "     -", ""
        else:
            target, mark = "%5.2fx" % self.target, "ok" if max(median, balanced) <= self.target else "OVER"
        memory = "%7.1f %7.1f" % (self.peak_kib / 1024, self.reference_peak_kib / 1024)
        if self.memory_target is not None:
            ratio = self.peak_kib / max(self.reference_peak_kib, 1)
            memory += "  %.2fx (target %.2fx) %s" % (ratio, self.memory_target,
                                                      "ok" if ratio <= self.memory_target else "OVER")
        if self.memory_limit_mib is not None:
            ratio = self.peak_kib / max(self.reference_peak_kib, 1)
            memory += "  %.2fx (target at most %.0f MiB, %s, %.1f MiB to spare, at least %d) %s" % (
                ratio, self.memory_limit_mib, self.memory_limit_why, self.memory_limit_mib - self.peak_kib / 1024,
                self.memory_spare_mib, "ok" if self.memory_met() else "OVER")
        cpu = "%6.2fx %5.2f-%-5.2f" % (statistics.median(self.cpu_ratios), min(self.cpu_ratios), max(self.cpu_ratios))
        return "%-24s %-18s %7.3f %7.3f %6.2fx %6.2fx  %5.2f-%-5.2f %s %-4s %s %s" % (
            self.name, self.reference_name, statistics.median(self.ours_times),
            statistics.median(self.reference_times), median, balanced, min(self.ratios), max(self.ratios),
            target, mark, cpu, memory)


def pack(label, path, command, reuse):
    """Runs the shell command that writes the file named $1 and renames that
    file to path; nothing when reuse and path exists."""
    if reuse and os.path.exists(path):
        print("reusing %s" % path, flush=True)
        return
    print("packing %s ..." % label, flush=True)
    part = path + ".part"
    if os.path.exists(part):
        os.remove(part)
    run(["sh", "-c", "set -e; %s; mv \"$1\" \"$2\"" % command, "sh", part, path])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="path of the rux_bench_downloads program")
    parser.add_argument("--pairs", type=int, default=MIN_PAIRS,
                        help="pairs per operation (even, at least %d)" % MIN_PAIRS)
    parser.add_argument("--workdir", help="folder for the generated files (default: a new one under /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the generated files")
    parser.add_argument("--only", help="run only the operations whose name holds this text")
    parser.add_argument("--xz-processors", default="",
                        help="measure the xz -T0 unpacking again pinned to so many of the run's processors "
                             "(a comma-separated list, e.g. 4,6)")
    parser.add_argument("--smoke", action="store_true",
                        help="a short run for the test suite: the smallest inputs, 2 pairs, every output checked, "
                             "no target judged")
    args = parser.parse_args()
    global SMOKE
    smoke = SMOKE = args.smoke
    if smoke:
        args.pairs = 2
    size = SMOKE_FILE_SIZE if smoke else BIG_FILE_SIZE
    xz_blocks_option = " " + SMOKE_XZ_BLOCK if smoke else ""
    prefix = "smoke-" if smoke else ""  # a work folder may hold the inputs of both
    size_label = "%d MiB" % (size // MIB)
    allowed = sorted(os.sched_getaffinity(0))
    try:
        xz_processors = [int(n) for n in args.xz_processors.split(",") if n.strip()]
    except ValueError:
        sys.exit("--xz-processors takes a comma-separated list of counts")
    for count in xz_processors:
        if count < 1 or count > len(allowed):
            sys.exit("--xz-processors %d: this run may use %d processors (%s)" % (count, len(allowed), allowed))
    if not smoke and (args.pairs < MIN_PAIRS or args.pairs % 2 != 0):
        sys.exit("--pairs must be even and at least %d: each side goes first in half of them" % MIN_PAIRS)
    bench = os.path.abspath(args.bench)
    if not os.access(bench, os.X_OK):
        sys.exit("%s is not an executable program" % bench)

    for tool in ("curl", "openssl", "sha256sum", "bsdtar", "tar", "xz", "zip", "cmp", "diff", "taskset"):
        if shutil.which(tool) is None:
            sys.exit("%s is needed (scripts/setup --test installs it)" % tool)
    if not os.access(TIME, os.X_OK):
        sys.exit("%s is needed (package time; scripts/setup --test installs it)" % TIME)
    for folder in () if smoke else TREE_FOLDERS:
        if not os.path.isdir(folder):
            sys.exit("%s is needed as the file tree to pack (scripts/setup installs the toolchain)" % folder)
    work = os.path.abspath(args.workdir or tempfile.mkdtemp(prefix="rux-bench-downloads-"))
    os.makedirs(work, exist_ok=True)
    served = os.path.join(work, "served")
    os.makedirs(served, exist_ok=True)
    # Both sides run with a HOME of their own and no proxy: no configuration
    # file of the user's (a ~/.curlrc) takes part.
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    for name in ("CURL_HOME", "XDG_CONFIG_HOME"):
        os.environ.pop(name, None)
    os.environ.update(HOME=home, no_proxy="*", NO_PROXY="*")
    reuse = args.workdir is not None
    server = None
    try:
        print("bench program: %s" % bench)
        print("work folder:   %s" % work)
        print("processors:    %s" % sorted(os.sched_getaffinity(0)))
        big = os.path.join(served, prefix + "big.bin")
        if not (reuse and os.path.exists(big) and os.path.getsize(big) == size):
            print("making a %s file ..." % size_label, flush=True)
            make_big_file(big, size)
        # The tree is packed relative to tree_base (lib/gcc and include).
        tree_folders, zip_folder, tree_base = TREE_FOLDERS, ZIP_FOLDER, "/usr"
        if smoke:
            tree_folders = (make_smoke_tree(work),)
            zip_folder, tree_base = tree_folders[0], work
        members = " ".join("'%s'" % os.path.relpath(folder, tree_base) for folder in tree_folders)
        tar_tree = "tar -cf - -C '%s' %s" % (tree_base, members)
        folders = " ".join(tree_folders)
        multi_xz = os.path.join(work, prefix + "default-T0.tar.xz")
        nine_xz = os.path.join(work, prefix + "nine-T0.tar.xz")
        single_xz = os.path.join(work, prefix + "single-block.tar.xz")
        zip_archive = os.path.join(work, prefix + "include.zip")
        # Each archive: how it is packed, and the number of xz blocks it must hold
        # (at least so many for a "+", else exactly; None for a zip).
        inputs = {
            multi_xz: ("%s with xz -T0%s (default preset)" % (folders, xz_blocks_option),
                       "%s | xz -T0%s > \"$1\"" % (tar_tree, xz_blocks_option), "4+"),
            nine_xz: ("%s with xz -T0 -9%s" % (folders, xz_blocks_option),
                      "%s | xz -T0 -9%s > \"$1\"" % (tar_tree, xz_blocks_option), "2+"),
            single_xz: ("%s with xz -T1" % folders, "%s | xz -T1 > \"$1\"" % tar_tree, "1"),
            zip_archive: ("%s with zip" % zip_folder, "cd '%s' && zip -q -r \"$1\" ." % zip_folder, None),
        }
        # Each unpacking: its time target, its memory target (a ratio to
        # bsdtar's peak, or at most so many MiB) and whether it is a zip.
        unpacks = (("xz -T0 .tar.xz", multi_xz, 0.6, (None, "threads"), False),
                   ("xz -T0 -9 .tar.xz", nine_xz, 1.0, (UNPACK_MEMORY_RATIO, None), False),
                   ("single-block .tar.xz", single_xz, 1.05, (UNPACK_MEMORY_RATIO, None), False),
                   (".zip", zip_archive, 0.7, (UNPACK_MEMORY_RATIO, None), True))
        if args.only:
            def named(unpack):
                labels = [unpack[0]]
                if unpack[1] == multi_xz:
                    labels += ["%s %dp" % (unpack[0], count) for count in xz_processors]
                return any(args.only in label for label in labels)
            unpacks = tuple(u for u in unpacks if named(u))
        # Only the archives of the operations that run are packed (or reused).
        for _, archive, _, _, _ in unpacks:
            label, command, blocks = inputs[archive]
            pack(label, archive, command, reuse)
            if blocks is None:
                continue
            found = xz_blocks(archive)
            print("xz blocks:     %s %d" % (os.path.basename(archive), found))
            wanted = int(blocks.rstrip("+"))
            if found < wanted if blocks.endswith("+") else found != wanted:
                raise BenchFailure("%s holds %d xz blocks, not %s" % (archive, found, blocks))

        server = subprocess.Popen([sys.executable, "-c", SERVER, served], stdout=subprocess.PIPE)
        port = int(server.stdout.readline())
        url = "http://127.0.0.1:%d/%s" % (port, os.path.basename(big))

        ours_dir = os.path.join(work, "download-ours")
        ref_dir = os.path.join(work, "download-ref")

        def clean_downloads():
            for folder in (ours_dir, ref_dir):
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)

        digest = run(["openssl", "dgst", "-sha256", "-r", big]).split()[0]
        if run(["sha256sum", big]).split()[0] != digest:
            raise BenchFailure("openssl and sha256sum disagree on the digest")
        timed([bench, "checksum", "0" * 64, big], expect_status=1)  # a wrong digest is refused

        def check_downloads(ours_output):
            same_file(os.path.join(ours_dir, os.path.basename(big)), big)
            same_file(os.path.join(ref_dir, os.path.basename(big)), big)

        def check_hashed_downloads(ours_output):
            check_downloads(ours_output)
            # The digest our download computed while writing is openssl's.
            if "sha256=%s" % digest not in ours_output.splitlines():
                raise BenchFailure("our download's digest is not openssl's: %s" % ours_output)

        ref_file = os.path.join(ref_dir, os.path.basename(big))
        measures = [Measure("download " + size_label, "curl -o", 0.7, [bench, "download", url, ours_dir],
                            ["curl", "-s", "-f", "-o", ref_file, url],
                            prepare=clean_downloads, check=check_downloads),
                    Measure("download+sha256", "curl -o; openssl", None, [bench, "download-sha256", url, ours_dir],
                            ["sh", "-c", 'curl -s -f -o "$1" "$2" && openssl dgst -sha256 "$1"', "sh", ref_file, url],
                            prepare=clean_downloads, check=check_hashed_downloads)]
        measures.append(Measure("sha256 " + size_label, "openssl dgst", 1.0, [bench, "checksum", digest, big],
                                ["openssl", "dgst", "-sha256", big]))
        measures.append(Measure("sha256 " + size_label, "sha256sum", 1.0, [bench, "checksum", digest, big],
                                ["sha256sum", big]))

        dest_ours = deep_folder(work, "unpack-ours")
        dest_ref = deep_folder(work, "unpack-ref")
        print("destinations:  %s" % dest_ours)
        print("               %s" % dest_ref)

        def clean_unpacked():
            for folder in (dest_ours, dest_ref):
                shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(dest_ref)  # bsdtar -C needs it; ours creates its own

        # Each unpacking at the run's own processors; the xz -T0 one also
        # pinned to each count of --xz-processors.
        runs = []
        for unpack in unpacks:
            runs.append((unpack, None))
            if unpack[1] == multi_xz:
                runs.extend((unpack, count) for count in xz_processors)
        for (label, archive, target, (memory_target, memory_limit), zip_modes), count in runs:
            pin = [] if count is None else ["taskset", "-c", ",".join(str(p) for p in allowed[:count])]
            if count is not None:
                label = "%s %dp" % (label, count)
            why = ""
            spare = 0
            if memory_limit == "threads":
                need_mib, threads = xz_decoder_need_mib(archive, count or len(allowed))
                if need_mib is None:
                    memory_target, memory_limit = UNPACK_MEMORY_RATIO, None
                else:
                    memory_limit = need_mib + UNPACK_MEMORY_BESIDE_MIB
                    spare = UNPACK_MEMORY_SPARE_MIB
                    why = "%d threads %.0f MiB + %d" % (threads, need_mib, UNPACK_MEMORY_BESIDE_MIB)
                print("xz decoder:    %s: %s" % (label, why or "one decoder"))
            measures.append(Measure(label, "bsdtar -xf", target, pin + [bench, "unpack", archive, dest_ours],
                                    pin + ["bsdtar", "-xf", archive, "-C", dest_ref], prepare=clean_unpacked,
                                    check=lambda _, z=zip_modes: same_tree(dest_ours, dest_ref, z),
                                    memory_target=memory_target, memory_limit_mib=memory_limit,
                                    memory_spare_mib=spare))
            measures[-1].memory_limit_why = why
        if args.only:
            measures = [m for m in measures if args.only in m.name]
        if not measures:
            raise BenchFailure("no operation's name holds %r" % args.only)

        first = random.randrange(2)
        print("%d pairs per operation, ours first in pairs %s; every output is checked against the reference's"
              % (args.pairs, "1, 3, 5, ..." if first == 0 else "2, 4, 6, ..."))
        header = "%-24s %-18s %7s %7s %7s %7s  %-11s %6s %-4s %7s %-11s %7s %7s" % (
            "operation", "reference", "ours s", "ref s", "median", "balanced", "spread", "target", "",
            "cpu", "cpu spread", "our MiB", "ref MiB")
        lines = []
        for measure in measures:
            print("%s against %s:" % (measure.name, measure.reference_name), flush=True)
            for index in range(args.pairs):
                measure.pair((index + first) % 2 == 0)
            lines.append(measure.line())
            print(header)
            print(lines[-1], flush=True)
        print("all operations (wall times are medians; ratios ours / reference):")
        print(header)
        for line in lines:
            print(line)
        missed = ["%s (time)" % m.name for m in measures if not m.time_met()]
        missed += ["%s (memory)" % m.name for m in measures if not m.memory_met()]
        downloads = [m for m in measures if m.name.startswith("download")]
        if downloads:
            peak = max(m.peak_kib for m in downloads) / 1024
            print("peak memory of our download: %.1f MiB (target under 32 MiB) %s"
                  % (peak, "ok" if peak < 32 else "OVER"))
            if peak >= 32:
                missed.append("download (memory)")
        if smoke:
            print("smoke run: every output checked, no target judged%s"
                  % (" (missed: %s)" % ", ".join(missed) if missed else ""))
        elif missed:
            raise BenchFailure("missed the target of %s" % ", ".join(missed))
        else:
            print("every target met")
    except BenchFailure as failure:
        sys.exit("benchmark failed: %s" % failure)
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        if not args.keep and not args.workdir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
