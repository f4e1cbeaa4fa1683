#pragma once
// The loopback "maker world": one server process (tests/fixtures/maker_world.py,
// run with /usr/bin/python3) that stands in for the maker's download server, the
// code hosts and the Python package indexes. A test starts it with a
// `rux::test::MakerWorld`, fills `root()`, sets fault rules, runs the code under
// test against `base_url()` and reads back what was asked.
//
// Lifetime: the constructor starts the server on 127.0.0.1 with a free port and
// waits (at most 15 s) until it answers; the destructor stops it. The server also
// ends by itself when the test process dies (its standard input is a pipe held by
// this object), on SIGTERM, and after 30 minutes at the latest.
//
// Addresses (all relative to base_url(), "http://127.0.0.1:<port>", or https://
// with Options::tls, where ca_file() is the CA that signed the certificate for
// 127.0.0.1 and localhost):
// - Static files: GET/HEAD of any path serves the file under root() (a folder
//   serves its index.html). Missing files get 404 with an HTML page. Static files
//   win over every generated address below.
// - Git smart HTTP: any path holding a repository of git_root() (with or without
//   ".git", after any prefix such as "/git/") followed by info/refs,
//   git-upload-pack, HEAD or objects/... goes to the real `git http-backend`
//   (GIT_PROTOCOL from the Git-Protocol header, so protocol v2 works; gzip
//   request bodies handled by git; uploadpack.allowReachableSHA1InWant and
//   allowAnySHA1InWant on). repo_url() gives "<base>/git/ombrix/vesk-tarvik.git".
// - Raw repository files, read from the served repositories at a branch, tag or
//   commit: "/{owner}/{repo}/{ref}/{file}" (the raw-content host form),
//   "/{owner}/{repo}/raw/{ref}/{file}" and "/{owner}/{repo}/-/raw/{ref}/{file}"
//   (the mirror forms), each after any prefix. A ref may hold slashes
//   (release/v5.4). A missing file at a known ref gives 404.
// - Python package index (PEP 503 pages) generated from the files in
//   root()/packages: "/simple/", "/pypi/" and "/pypi/simple/" list the projects,
//   ".../<project>/" its files as "/packages/<file>#sha256=<hex>".
// - Redirect hops "/__hop/<n>?to=<target>" (made by redirect rules).
// - Control (never logged, never subject to rules): GET /__control/ping;
//   POST /__control/rules (a JSON list: replaces all rules); POST
//   /__control/rules/add (one rule object); DELETE /__control/rules; GET
//   /__control/rules (with "hits" counters); GET and DELETE /__control/requests;
//   POST /__control/release (ends the held waits); POST /__control/shutdown.
//
// Options::framework copies the fixture framework world into the server (built
// once into the build tree by tests/fixtures/make_framework_repo.py; its manifest,
// framework(), holds every commit id, tag id, file name and sha256):
// - git_root()/ombrix/vesk-tarvik.git (also reachable as vesk-mirror/vesk-tarvik.git):
//   branches master and release/v5.4, annotated tag v5.4, lightweight tag v5.3;
//   submodule components/tarvik-common (url ../tarvik-common.git), which itself
//   holds the nested submodule third_party/tarvik-deep (url ../tarvik-deep.git).
//   Files: README.md, CMakeLists.txt, tools/tools.json, tools/requirements.json,
//   tools/requirements/requirements.{core,docs,ci}.txt, tools/cmake/version.cmake.
// - root(): /dl/vesk-tarvik/tarvik_versions.json (the releases list),
//   /dl/vesk-tarvik/vesktarvik.constraints.v5.{3,4}.txt and .master.txt, and the
//   tool archives named in tools/tools.json under
//   /ombrix/tarvik-tools/releases/download/... (their url with the public code
//   host prefix "https://github.com" removed, so a tools mirror equal to
//   base_url() lands here).
// Options::python_index copies the fixture wheels (tests/fixtures/make_wheels.py)
// into root()/packages: tarvik-demo-base 1.0.0 and tarvik-demo-tool 1.2.0, which
// requires tarvik-demo-base>=1.0.
//
// Rules (a JSON object each; the first rule that matches a request and is not
// spent applies; a request no rule matches is served normally):
//   match:   "path" (exact, with or without the query), "path_prefix",
//            "path_regex" (searched in path+query), "method" (text or list);
//            "skip": N lets the first N matching requests through untouched,
//            "times": N applies the rule to N requests, then it is spent
//            ("fail the first N requests then serve": {"status":503,"times":N}).
//   answer:  "status" and/or "body" (text) / "body_base64", "content_type"
//            (guessed from the body when absent): replaces the normal answer;
//            "redirect_hops": N with "redirect_to": path or URL and
//            "redirect_code" (302): a chain of N redirects ending at the target;
//            "refuse_head": true answers HEAD with 405; "headers": {name: value}
//            added to whatever is answered; "git_v0_only": true hides the
//            Git-Protocol header from git (protocol v0).
//   deliver: "delay": S seconds before anything; "stall_before_headers": S;
//            "stall_mid_body": S after "stall_after_bytes" (default half the body);
//            "drop_after_bytes": N announces the full length, sends N bytes and
//            closes ("drop_reset": true closes with a TCP reset);
//            "chunked": true (chunks of "chunk_size", 4096) or
//            "close_delimited": true (no Content-Length, connection closed);
//            "rate_bytes_per_s": R trickles the body. Waits are capped at 120 s;
//            with "until_released": true the waits of the rule (delay and
//            stalls) last instead until a release_held() that comes after the
//            request was received (or until the server stops), so a test
//            that sees the request logged knows the answer is held there.
// Each logged request: method, path (with query), headers (in order), body,
// status answered, index of the rule applied.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "support/test_env.hpp"

namespace rux::test {

struct WorldRequest {
  std::string method;
  std::string path;  ///< as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  ///< status answered (0 when the answer was not yet given)
  std::optional<int> rule;  ///< index of the rule that applied
  /// Value of the first header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct MakerWorldOptions {
  bool tls = false;           ///< serve HTTPS with a certificate from a test CA
  bool framework = false;     ///< the fixture framework repositories and download files
  bool python_index = false;  ///< the fixture wheels in root()/packages
};

class MakerWorld {
 public:
  using Options = MakerWorldOptions;
  explicit MakerWorld(Options options = {});
  ~MakerWorld();
  MakerWorld(const MakerWorld&) = delete;
  MakerWorld& operator=(const MakerWorld&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" (https with Options::tls), no trailing slash.
  const std::string& base_url() const { return base_url_; }
  /// base_url() followed by `path` (a "/" is put in between when missing).
  std::string url(std::string_view path) const;
  /// Address of a served repository: "<base>/git/<repo>.git".
  std::string repo_url(std::string_view repo = "ombrix/vesk-tarvik") const;
  /// Folder of the static files; the test may add files at any time.
  const std::filesystem::path& root() const { return root_; }
  /// Folder of the bare repositories served over git smart HTTP.
  const std::filesystem::path& git_root() const { return git_root_; }
  /// The test CA (PEM) with Options::tls.
  std::optional<std::filesystem::path> ca_file() const;
  /// The fixture manifest (Options::framework / python_index), else null.
  const nlohmann::json& framework() const { return manifest_; }

  /// Writes root()/rel (folders created).
  void put_file(const std::filesystem::path& rel, std::string_view content) const;

  void set_rules(const nlohmann::json& rules);
  void add_rule(const nlohmann::json& rule);
  void clear_rules();
  /// Lets every request held by an "until_released" rule go on.
  void release_held();
  /// The rules in force, each with its "hits" counter.
  nlohmann::json rules() const;

  std::vector<WorldRequest> requests() const;
  /// The logged requests whose path (without query) equals `path`.
  std::vector<WorldRequest> requests_to(std::string_view path) const;
  void clear_requests();

  /// What the server wrote to its standard error (for failure messages).
  std::string server_log() const;

  /// Fixture folders, built once and cached in the build tree
  /// (tests/world-cache): "git", "www" and manifest.json of the framework world;
  /// "packages" and manifest.json of the wheels. Read-only: a world copies them.
  static const std::filesystem::path& framework_fixture();
  static const std::filesystem::path& wheels_fixture();

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  Reply control(const std::string& method, const std::string& path, const std::string& body = {}) const;
  void stop();

  Options options_;
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path git_root_;
  std::filesystem::path cert_dir_;
  std::string base_url_;
  nlohmann::json manifest_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace rux::test
