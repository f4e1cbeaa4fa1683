#pragma once
// The check that the machine's Python interpreter can carry a framework
// installation: a supported version, pip, the venv module, the standard
// library, ctypes and HTTPS access to the maker's download server. Each check
// gives one result; the front ends show it under its display key and, when
// it failed, a hint under its hint key. Log target "rux::python_utils".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/system/check_result.hpp"

namespace rux {

/// The kinds of check, in the order the results come in.
enum class SanityCheck { app_alias, version, pip, venv, stdlib, ctypes, ssl };

/// The kind's name as used in the catalogue keys ("stdlib").
std::string_view sanity_check_name(SanityCheck check);
/// "python.sanitycheck.check.{name}".
std::string display_key(SanityCheck check);
/// "python.sanitycheck.hint.{name}", with ".windows", ".macos" or ".linux"
/// (any other system name) after the name for venv, ctypes and ssl.
std::string hint_key_for_os(SanityCheck check, std::string_view os_name);

using SanityCheckResult = GenericCheckResult<SanityCheck>;

/// Whether a failed ssl result says the download server could not be reached
/// at all (no connection, or none in time), as opposed to a TLS failure.
bool is_unreachable_server(const SanityCheckResult& result);

/// The hint key the front ends show for a failed result: for an ssl check that
/// could not reach the download server "python.sanitycheck.hint.ssl.unreachable"
/// (network or proxy advice), else hint_key_for_os of its kind.
std::string hint_key_for_result(const SanityCheckResult& result, std::string_view os_name);

/// The supported interpreter versions.
inline constexpr std::string_view kSupportedPythonVersions = ">=3.10.0, <3.15.0";

/// Runs the checks on the interpreter (detect_default_python's when none is
/// given). A version step that fails ends the list with that one result;
/// otherwise pip, venv, stdlib, ctypes and, unless `skip_network`, ssl follow,
/// one result each. The ssl check first opens a TCP connection to the maker's
/// download server (on a thread of its own, waited for at most
/// `probe_wait`), then lets the interpreter fetch the server's root page.
/// The checks after the version run their interpreters at the same time, on
/// threads of their own that end before the call returns. Never throws:
/// every problem is a failed result. Interrupted (interrupt::install_handlers),
/// the checks' programs end and the call never returns; the calling thread
/// waits for the checks as for something other than its own writing
/// (interrupt::Waiting), so that the interruption does not wait for it, and
/// the throw-away environment's folder of the venv check goes with the
/// interruption's removals.
std::vector<SanityCheckResult> python_sanity_check(const std::optional<std::string>& interpreter,
                                                   bool skip_network,
                                                   std::chrono::milliseconds probe_wait = std::chrono::seconds(32));

}  // namespace rux
