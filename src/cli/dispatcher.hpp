#pragma once
// The command dispatcher: the preamble every command shares (logging set-up,
// the elevated-rights warning, the usage event "CLI started") and then the
// one handler of the chosen subcommand.

#include <string>

#include "cli/cli_args.hpp"
#include "cli/frontends.hpp"
#include "lib/base/error.hpp"

namespace rux::cli {

/// An error shown by its context line alone; the cause stays beneath it.
class ContextError : public Error {
 public:
  ContextError(const std::string& context, std::string cause) : Error(context), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

/// Runs the command line. No subcommand means gui with every installation
/// option unset. Throws rux::Error with the text the process shows after
/// "Error executing CLI: ".
void run_cli(Cli cli, Frontends& frontends = default_frontends());

}  // namespace rux::cli
