#!/usr/bin/env bash
# Shallow clone of one branch: our git client (rux_bench_git_clone) against
# `git clone --depth 1 --branch B --single-branch`, from the same loopback
# `git http-backend`, in the same run. Prints wall time and peak memory of
# both and their ratios (ours / git's).
# Usage: bench/git_clone.sh [--bench PATH] [--workdir DIR] [--keep]
# Needs about 1 GiB in the work folder; building the repository takes a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/test/bench/rux_bench_git_clone
work=""
keep=0
while (($#)); do
  case "$1" in
    --bench) bench="$2"; shift 2 ;;
    --workdir) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -x "$bench" ]] || { echo "build it first: cmake --build build/test --target rux_bench_git_clone" >&2; exit 2; }
bench=$(realpath "$bench")
[[ -n "$work" ]] || work=$(mktemp -d /tmp/rux-bench-git.XXXXXX)
mkdir -p "$work"
work=$(realpath "$work")
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  ((keep)) || rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL="$work/home/.gitconfig"
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
mkdir -p "$HOME"

repo="$work/srv/bench.git"
if [[ ! -d "$repo" ]]; then
  echo "building the synthetic repository (20000 files, ~150 MB, 300 commits, 30 branches, 10 tags)"
  git init -q --bare -b main "$repo"
  python3 - "$repo" <<'PY'
import os, random, subprocess, sys
repo = sys.argv[1]
rnd = random.Random(42)
words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 10)))) for _ in range(5000)]
def content(i, rev):
    r = random.Random(i * 1000 + rev)
    n = r.randint(3000, 12000)
    text = []
    size = 0
    while size < n:
        line = " ".join(r.choice(words) for _ in range(12)) + " %08x\n" % r.getrandbits(32)
        text.append(line)
        size += len(line)
    return "".join(text).encode()
p = subprocess.Popen(["git", "-C", repo, "fast-import", "--quiet"], stdin=subprocess.PIPE)
out = p.stdin
mark = 0
def blob(data):
    global mark
    mark += 1
    out.write(b"blob\nmark :%d\ndata %d\n" % (mark, len(data)) + data + b"\n")
    return mark
files = ["src/mod%03d/dir%02d/file%05d.txt" % (i % 200, (i // 200) % 20, i) for i in range(20000)]
t = 1700000000
def commit(ref, msg, changes, parent=None):
    global t
    t += 60
    out.write(b"commit %s\ncommitter bench <bench@example.invalid> %d +0000\n" % (ref.encode(), t))
    m = msg.encode()
    out.write(b"data %d\n%s\n" % (len(m), m))
    if parent:
        out.write(b"from %s\n" % parent.encode())
    for path, mk in changes:
        out.write(b"M 100644 :%d %s\n" % (mk, path.encode()))
    out.write(b"\n")
commit("refs/heads/main", "initial", [(f, blob(content(i, 0))) for i, f in enumerate(files)])
for c in range(1, 300):
    changed = rnd.sample(range(20000), 20)
    commit("refs/heads/main", "change %d" % c, [(files[i], blob(content(i, c))) for i in changed])
    if c % 10 == 0:
        out.write(b"reset refs/heads/branch%02d\nfrom refs/heads/main\n\n" % (c // 10))
    if c % 30 == 0:
        out.write(b"reset refs/tags/v%d.0\nfrom refs/heads/main\n\n" % (c // 30))
for b in range(1, 31):
    commit("refs/heads/branch%02d" % b, "work on branch %d" % b,
           [(files[(b * 97) % 20000], blob(content(b, 1000 + b)))],
           parent=None if b < 30 else "refs/heads/main")
out.close()
sys.exit(p.wait())
PY
  git -C "$repo" repack -adq
  git -C "$repo" config uploadpack.allowReachableSHA1InWant true
fi

port_file="$work/port"
rm -f "$port_file"
python3 - "$work/srv" "$port_file" <<'PY' &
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
PY
server_pid=$!
for _ in $(seq 100); do [[ -s "$port_file" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$port_file")/bench.git"
branch=branch17

measure() {  # prints "seconds kilobytes"
  local log="$work/time.log"
  /usr/bin/time -f "%e %M" -o "$log" "$@" > /dev/null 2>"$work/err.log" || { cat "$work/err.log" >&2; exit 1; }
  cat "$log"
}
rm -rf "$work/ours" "$work/git"
read -r git_s git_kb < <(measure git clone -q --depth 1 --branch "$branch" --single-branch "$url" "$work/git")
read -r our_s our_kb < <(measure "$bench" "$url" "$branch" "$work/ours")
diff -r -q --exclude=.git "$work/git" "$work/ours" > /dev/null || { echo "the two checkouts differ" >&2; exit 1; }
git -C "$work/ours" fsck --full > /dev/null 2>&1 || { echo "git fsck failed on our clone" >&2; exit 1; }

files=$(git -C "$work/git" ls-files | wc -l)
size=$(du -sm --exclude=.git "$work/git" | cut -f1)
echo "shallow clone of $branch: $files files, ${size} MiB"
printf "git clone --depth 1: %6.2f s  %8d KiB peak\n" "$git_s" "$git_kb"
printf "rux git client:      %6.2f s  %8d KiB peak\n" "$our_s" "$our_kb"
python3 -c "import sys; g,o,gk,ok=map(float,sys.argv[1:]); print('ratios (ours/git): wall time %.2fx, peak memory %.2fx' % (o/g, ok/gk))" \
  "$git_s" "$our_s" "$git_kb" "$our_kb"
