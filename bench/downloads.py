#!/usr/bin/env python3
"""Downloads, checksums and unpacking against the reference tools.

Makes a 256 MiB file and two archives (.tar.xz and .zip) of a tree of a few
thousand files (about 200 MiB unpacked), serves them on 127.0.0.1, and times
in the same run, each operation several times (best time counts):

  download   rux_bench_downloads download  vs  curl -s -o
  checksum   rux_bench_downloads checksum  vs  sha256sum
  unpack     rux_bench_downloads unpack    vs  bsdtar -xf   (per archive)

It prints each ratio (ours / reference) beside its target and the peak
resident memory of our download.

Usage: bench/downloads.py [--bench PATH] [--runs N] [--workdir DIR] [--keep]
The bench program is built with the normal build (target rux_bench_downloads);
by default the newest build/*/bench/rux_bench_downloads is used.
"""

import argparse
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
BIG_FILE_SIZE = 256 * MIB
TREE_SIZE = 200 * MIB
TREE_FILES = 3000

SERVER = r"""
import functools, http.server, sys
root = sys.argv[1]
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def copyfile(self, source, outputfile):
        # sendfile keeps the server from setting the pace.
        import os, socket
        offset = 0
        out = self.connection
        size = os.fstat(source.fileno()).st_size
        while offset < size:
            sent = os.sendfile(out.fileno(), source.fileno(), offset, size - offset)
            if sent == 0:
                break
            offset += sent
handler = functools.partial(Handler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def find_bench(explicit):
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = glob.glob(os.path.join(here, "..", "build", "*", "bench", "rux_bench_downloads"))
    candidates = [c for c in candidates if os.access(c, os.X_OK)]
    if not candidates:
        sys.exit("rux_bench_downloads not found: build the project first, or pass --bench")
    return max(candidates, key=os.path.getmtime)


def make_big_file(path):
    with open(path, "wb") as out:
        for _ in range(BIG_FILE_SIZE // MIB):
            out.write(os.urandom(MIB))


def make_tree(root):
    """A few thousand files, part random and part repetitive text."""
    rng = random.Random(20240501)
    weights = [rng.random() ** 3 + 0.02 for _ in range(TREE_FILES)]
    scale = TREE_SIZE / sum(weights)
    text = b"".join(b"line %d of a tool's data file, with some words repeated\n" % i for i in range(4000))
    for i, weight in enumerate(weights):
        size = max(1, int(weight * scale))
        folder = os.path.join(root, "tool-1.0", "d%02d" % (i % 40), "s%d" % (i % 7))
        os.makedirs(folder, exist_ok=True)
        random_part = size // 3
        with open(os.path.join(folder, "f%05d.dat" % i), "wb") as out:
            out.write(os.urandom(random_part))
            left = size - random_part
            while left > 0:
                piece = text[: min(left, len(text))]
                out.write(piece)
                left -= len(piece)


def run(argv, cwd=None):
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], result.returncode, result.stderr.decode(errors="replace")))
    return result.stdout.decode(errors="replace")


def timed(argv, before=None):
    if before:
        before()
    start = time.perf_counter()
    out = run(argv)
    return time.perf_counter() - start, out


def best_of(runs, ours, reference, before=None):
    """Alternates the two commands; the best time of each counts."""
    ours_times, ref_times, outputs = [], [], []
    for _ in range(runs):
        t, out = timed(ours, before)
        ours_times.append(t)
        outputs.append(out)
        t, _ = timed(reference, before)
        ref_times.append(t)
    return min(ours_times), min(ref_times), outputs


def peak_kib(outputs):
    values = []
    for out in outputs:
        for line in out.splitlines():
            if line.startswith("peak_rss_kib="):
                values.append(int(line.split("=", 1)[1]))
    return max(values) if values else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", help="path of rux_bench_downloads")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workdir", help="folder for the generated files (default: a new one under /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the generated files")
    args = parser.parse_args()

    for tool in ("curl", "sha256sum", "bsdtar", "tar", "xz", "zip"):
        if shutil.which(tool) is None:
            sys.exit("%s is needed (scripts/setup --test installs it)" % tool)
    bench = find_bench(args.bench)
    work = args.workdir or tempfile.mkdtemp(prefix="rux-bench-downloads-")
    os.makedirs(work, exist_ok=True)
    served = os.path.join(work, "served")
    os.makedirs(served, exist_ok=True)
    server = None
    try:
        print("bench program: %s" % bench)
        print("work folder:   %s" % work)
        print("making a %d MiB file and two archives of %d files (%d MiB) ..."
              % (BIG_FILE_SIZE // MIB, TREE_FILES, TREE_SIZE // MIB), flush=True)
        big = os.path.join(served, "big.bin")
        make_big_file(big)
        tree = os.path.join(work, "tree")
        make_tree(tree)
        xz_archive = os.path.join(work, "tree.tar.xz")
        subprocess.run("tar -cf - -C %s . | xz -T0 -1 > %s" % (tree, xz_archive), shell=True, check=True)
        zip_archive = os.path.join(work, "tree.zip")
        run(["zip", "-q", "-r", "-1", zip_archive, "."], cwd=tree)
        shutil.rmtree(tree)

        server = subprocess.Popen([sys.executable, "-c", SERVER, served], stdout=subprocess.PIPE)
        port = int(server.stdout.readline())
        url = "http://127.0.0.1:%d/big.bin" % port

        results = []
        ours_dir = os.path.join(work, "ours")
        ref_dir = os.path.join(work, "ref")
        os.makedirs(ours_dir, exist_ok=True)
        os.makedirs(ref_dir, exist_ok=True)

        t_ours, t_ref, outs = best_of(args.runs, [bench, "download", url, ours_dir],
                                      ["curl", "-s", "-f", "-o", os.path.join(ref_dir, "big.bin"), url])
        download_peak = peak_kib(outs)
        results.append(("download 256 MiB", "curl -o", t_ours, t_ref, 1.1))

        digest = run(["sha256sum", big]).split()[0]
        t_ours, t_ref, _ = best_of(args.runs, [bench, "checksum", digest, big], ["sha256sum", big])
        results.append(("sha256 256 MiB", "sha256sum", t_ours, t_ref, 1.2))

        dest_ours = os.path.join(work, "unpack-ours")
        dest_ref = os.path.join(work, "unpack-ref")

        def clean():
            for d in (dest_ours, dest_ref):
                shutil.rmtree(d, ignore_errors=True)
            os.makedirs(dest_ref)
            subprocess.run(["sync"])

        for label, archive in (("unpack .tar.xz", xz_archive), ("unpack .zip", zip_archive)):
            t_ours, t_ref, _ = best_of(args.runs, [bench, "unpack", archive, dest_ours],
                                       ["bsdtar", "-xf", archive, "-C", dest_ref], before=clean)
            results.append((label, "bsdtar -xf", t_ours, t_ref, 1.2))

        print()
        print("%-18s %-11s %9s %9s %7s %7s" % ("operation", "reference", "ours s", "ref s", "ratio", "target"))
        for name, ref, t_ours, t_ref, target in results:
            ratio = t_ours / t_ref
            mark = "ok" if ratio <= target else "OVER"
            print("%-18s %-11s %9.3f %9.3f %7.2f %6.1fx %s" % (name, ref, t_ours, t_ref, ratio, target, mark))
        if download_peak is not None:
            mib = download_peak / 1024
            print("peak memory of our download: %.1f MiB (target under 64 MiB) %s"
                  % (mib, "ok" if mib < 64 else "OVER"))
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        if not args.keep and not args.workdir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
