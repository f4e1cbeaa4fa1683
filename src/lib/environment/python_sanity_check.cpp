#include "lib/environment/python_sanity_check.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "lib/system/command_executor.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/base/logging.hpp"
#include "lib/environment/python_env.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr int kConnectTimeoutMs = 30'000;
// How the ssl results of a server that could not be reached begin.
constexpr std::string_view kUnreachablePrefix = "Failed: cannot reach ";
constexpr std::string_view kTimedOutPrefix = "Failed: connectivity check timed out after ";

struct HostPort {
  std::string host;
  std::string port;
};

/// The host and port of an address "scheme://host[:port][/...]" (443 when it names no port).
HostPort host_and_port(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  HostPort out{std::string(rest), "443"};
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close != std::string_view::npos) {
      out.host = std::string(rest.substr(1, close - 1));
      if (close + 1 < rest.size() && rest[close + 1] == ':') out.port = std::string(rest.substr(close + 2));
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(rest.substr(0, colon));
    out.port = std::string(rest.substr(colon + 1));
  }
  return out;
}

/// Whether a TCP connection to the first address of the host can be opened.
bool can_connect(const HostPort& target) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  UniqueFd connection(
      ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
  if (!connection.valid()) return false;
  const int fd = connection.get();
  bool connected = false;
  if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, kConnectTimeoutMs) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  return connected;
}

struct SemVer {
  unsigned long major = 0, minor = 0, patch = 0;
  bool pre_release = false;
};

std::optional<SemVer> parse_semver(const std::string& text) {
  static const std::regex pattern(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
                                  R"((-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  try {
    return SemVer{std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), m[4].matched};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// Within ">=3.10.0, <3.15.0"; a pre-release is never within it.
bool is_supported(const SemVer& v) {
  auto key = std::make_tuple(v.major, v.minor, v.patch);
  return !v.pre_release && key >= std::make_tuple(3UL, 10UL, 0UL) && key < std::make_tuple(3UL, 15UL, 0UL);
}

std::string python_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

SanityCheckResult run_check(SanityCheck check, const std::string& interpreter, const std::vector<std::string>& args) {
  try {
    return SanityCheckResult::from_command_output(check, execute_command(interpreter, args));
  } catch (const std::exception& e) {
    return SanityCheckResult::from_command_output(check, e);
  }
}

SanityCheckResult venv_check(const std::string& interpreter) {
  const fs::path temporary = fs::temp_directory_path();
  fs::path folder;
  // Made and registered in one step: an interruption takes the probe away too.
  std::optional<interrupt::CleanupPath> unfinished;
  try {
    unfinished.emplace([&] {
      std::string pattern = (temporary / "rux-venv-check-XXXXXX").native();
      if (::mkdtemp(pattern.data()) == nullptr) throw IoError::from_errno();
      folder = pattern;
      return folder;
    });
  } catch (const IoError& e) {
    return {SanityCheck::venv, false, fmt::format("Failed: could not create temp directory: {}", e.what())};
  }
  SanityCheckResult result{SanityCheck::venv, false, {}};
  if (!is_valid_utf8(folder.native())) {
    result.message = "Failed: the temporary folder's path is not valid UTF-8";
  } else {
    // The throw-away environment is made without pip (installing it costs as
    // much as the real environment); that pip can be put into one is shown by
    // the interpreter's ensurepip finding the pip it would install.
    result = run_check(SanityCheck::venv, interpreter, {"-m", "venv", "--without-pip", (folder / "probe").native()});
    if (result.passed) {
      SanityCheckResult bootstrap = run_check(SanityCheck::venv, interpreter, {"-m", "ensurepip", "--version"});
      if (!bootstrap.passed) result = bootstrap;
    }
  }
  try {
    files::remove_directory_all(temporary, folder);  // the folder this check made, never through a link in it
  } catch (const Error&) {
    // A probe left in the temporary folder harms nothing.
  }
  return result;
}

SanityCheckResult ssl_check(const std::string& interpreter, std::chrono::milliseconds wait) {
  const std::string server = endpoints().download_server_url;
  const HostPort target = host_and_port(server);
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> future = answer->get_future();
  try {
    std::thread([answer, target] {
      bool reached = can_connect(target);
      try {
        answer->set_value(reached);
      } catch (const std::future_error&) {
        // Nobody waits any more.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: as if no answer came.
  }
  std::future_status status;
  {
    // A wait for the probe, not the run's writing (see run_side_by_side).
    interrupt::Waiting waiting;
    status = future.wait_for(wait);
  }
  if (status != std::future_status::ready) {
    return {
        SanityCheck::ssl, false,
        fmt::format("{}{} seconds", kTimedOutPrefix, std::chrono::duration_cast<std::chrono::seconds>(wait).count())};
  }
  bool reached = false;
  try {
    reached = future.get();
  } catch (const std::future_error&) {
    reached = false;
  }
  if (!reached) {
    return {SanityCheck::ssl, false,
            fmt::format("{}{} (connection refused or DNS resolution failed)", kUnreachablePrefix, target.host)};
  }
  const std::string script = "import urllib.request\n\nurl = " + python_single_quoted(server + "/") +
                             "\nresponse = urllib.request.urlopen(url)\n\nif response.getcode() == 200:\n"
                             "    print(\"Request successful!\")\n    print(\"Response content:\", response.read())\n"
                             "else:\n    print(\"Request failed. Status code:\", response.getcode())\n    exit(1)\n";
  return run_check(SanityCheck::ssl, interpreter, {"-c", script});
}

struct PendingCheck {
  SanityCheck check;
  std::function<SanityCheckResult()> run;
};

/// The check's result; a failure that escapes it is its failed result.
SanityCheckResult outcome(const PendingCheck& pending) {
  try {
    return pending.run();
  } catch (const std::exception& e) {
    return {pending.check, false, e.what()};
  }
}

/// Runs every check on a thread of its own (one that cannot be started runs
/// on the caller's) and gives the results in the order of `checks`. The
/// caller's thread then waits for the checks, which write nothing of the
/// run's (interrupt::Waiting): an interruption ends their programs and goes
/// on without waiting for that thread, also when it is the run's `Work` (an
/// interactive installation checks Python on the run's thread), and the
/// checks' threads stop where their programs ended, for good.
std::vector<SanityCheckResult> run_side_by_side(const std::vector<PendingCheck>& checks) {
  std::vector<std::optional<SanityCheckResult>> slots(checks.size());
  std::vector<std::thread> threads;
  std::vector<std::size_t> inline_checks;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    try {
      threads.emplace_back([&slots, &checks, i] { slots[i] = outcome(checks[i]); });
    } catch (const std::system_error&) {
      inline_checks.push_back(i);
    }
  }
  for (std::size_t i : inline_checks) slots[i] = outcome(checks[i]);
  {
    interrupt::Waiting waiting;
    for (auto& thread : threads) thread.join();
  }
  std::vector<SanityCheckResult> results;
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace

std::string_view sanity_check_name(SanityCheck check) {
  switch (check) {
    case SanityCheck::app_alias: return "app_alias";
    case SanityCheck::version: return "version";
    case SanityCheck::pip: return "pip";
    case SanityCheck::venv: return "venv";
    case SanityCheck::stdlib: return "stdlib";
    case SanityCheck::ctypes: return "ctypes";
    case SanityCheck::ssl: return "ssl";
  }
  return "";
}

std::string display_key(SanityCheck check) {
  return fmt::format("python.sanitycheck.check.{}", sanity_check_name(check));
}

std::string hint_key_for_os(SanityCheck check, std::string_view os_name) {
  std::string_view suffix;
  if (check == SanityCheck::venv || check == SanityCheck::ctypes || check == SanityCheck::ssl) {
    suffix = os_name == "windows" ? ".windows" : os_name == "macos" ? ".macos" : ".linux";
  }
  return fmt::format("python.sanitycheck.hint.{}{}", sanity_check_name(check), suffix);
}

bool is_unreachable_server(const SanityCheckResult& result) {
  if (result.check != SanityCheck::ssl || result.passed) return false;
  const std::string_view text = result.message;
  return text.rfind(kUnreachablePrefix, 0) == 0 || text.rfind(kTimedOutPrefix, 0) == 0;
}

std::string hint_key_for_result(const SanityCheckResult& result, std::string_view os_name) {
  if (is_unreachable_server(result)) return "python.sanitycheck.hint.ssl.unreachable";
  return hint_key_for_os(result.check, os_name);
}

std::vector<SanityCheckResult> python_sanity_check(const std::optional<std::string>& interpreter_arg, bool skip_network,
                                                   std::chrono::milliseconds probe_wait) {
  const std::string interpreter = interpreter_arg ? *interpreter_arg : detect_default_python();
  std::vector<SanityCheckResult> results;

  ProcessOutput output;
  try {
    output = execute_command(interpreter, {"--version"});
  } catch (const std::exception& e) {
    return {SanityCheckResult{SanityCheck::version, false, e.what()}};
  }
  if (!output.status.success()) {
    return {SanityCheckResult{SanityCheck::version, false, trim_whitespace(utf8_lossy(output.err))}};
  }
  std::string text = replace_all(trim_whitespace(utf8_lossy(output.out)), "Python ", "");
  auto version = parse_semver(text);
  if (!version) {
    return {SanityCheckResult{SanityCheck::version, false, fmt::format("Failed to parse Python version: {}", text)}};
  }
  if (!is_supported(*version)) {
    return {
        SanityCheckResult{SanityCheck::version, false,
                          fmt::format("Python {} is not supported (required: {})", text, kSupportedPythonVersions)}};
  }
  results.push_back({SanityCheck::version, true, fmt::format("Python {}", text)});
  // The checks after the version do not depend on each other: their
  // interpreters run at the same time, and the results keep their order.
  std::vector<PendingCheck> checks{
      {SanityCheck::pip,
       [&] {
         return run_check(SanityCheck::pip, interpreter, {"-m", "pip", "--version"});
       }},
      {SanityCheck::venv, [&] { return venv_check(interpreter); }},
      {SanityCheck::stdlib,
       [&] {
         return run_check(SanityCheck::stdlib, interpreter, {"-c", "import json\nimport os\nimport platform"});
       }},
      {SanityCheck::ctypes,
       [&] {
         return run_check(SanityCheck::ctypes, interpreter, {"-c", "from ctypes import *"});
       }},
  };
  if (!skip_network) checks.push_back({SanityCheck::ssl, [&] { return ssl_check(interpreter, probe_wait); }});
  for (auto& result : run_side_by_side(checks)) results.push_back(std::move(result));
  return results;
}

}  // namespace rux
