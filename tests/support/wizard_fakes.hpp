#pragma once
// Stand-ins for every core service the installation wizard calls: each
// records its call in one list (in call order, safe from several threads)
// and answers with a small, fixed framework world. A test replaces the
// members it wants to behave otherwise.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/wizard/wizard.hpp"
#include "support/scripted_console.hpp"

namespace rux::test {

class WizardCalls {
 public:
  void add(std::string call);
  std::vector<std::string> all() const;
  /// The calls that start with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const;
  bool has(const std::string& call) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// The releases list of the fakes: targets vt32c3 and vt32 (listed in that
/// order), versions latest, v5.5-beta1 (pre-release), v5.4, v5.3 (vt32 only),
/// v4.4 (old).
tarvik_versions::Releases fake_releases();
/// The requirements of the fakes: core (required) and docs (optional).
tarvik_features::RequirementsMetadata fake_requirements();
/// The tool list of the fakes, every tool with a download for this host:
/// gcc (always), gdb (on_request), clang-format (on_request), qemu-riscv (on_request), legacy (never).
tarvik_tools::ToolsFile fake_tools();

/// Services whose every call but check_saved_files (which passes) is recorded in `calls`:
///   "offline_archive", "copy_tarvik", "copy_components <dest>", "merge <folder>", "copy_dist <to>",
///   "prerequisites", "qemu_check", "python_check skip_network=<0|1>", "releases",
///   "names <target> pre=<0|1>", "latency <first candidate>", "requirements <url>", "tools_json <url>",
///   "read_tools <path>", "clone <version> <path>", "setup_tools <names joined by ,>",
///   "python_env <version> features=<a,b> offline=<0|1> mirror=<m>", "post_install <version>",
///   "add_path <folder>", "save_settings", "save_registry <versions joined by ,>".
cli::wizard::Services fake_services(WizardCalls& calls);

/// Settings as a command-line run starts with them (the defaults), mirrors
/// not to be measured (a settings file named) and prerequisites checked.
Settings wizard_settings();

}  // namespace rux::test
