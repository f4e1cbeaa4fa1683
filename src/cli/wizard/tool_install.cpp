// The tool installation of one version under one download bar, and the
// clean-up of the download folder.

#include "cli/wizard/wizard.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/tools/tool_downloads.hpp"

namespace rux::cli::wizard {
namespace {

namespace fs = std::filesystem;
using messages::lookup_message;
constexpr std::string_view kToolInstallLog = "rux::cli::wizard";

/// The archive's file name: the last path component of the address, or
/// nothing when there is none or it is not valid text.
std::optional<std::string> file_name_of(const std::string& url) {
  std::string_view path = url;
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

void tool_line(std::string_view key, const DownloadProgress& progress, bool with_destination) {
  if (!log::enabled(log::Level::Info, kToolInstallLog)) return;
  auto name = file_name_of(progress.url);
  if (!name) return;
  std::vector<messages::MessageArg> args{{"filename", *name}};
  if (with_destination) args.emplace_back("dest", progress.destination);
  log::info(kToolInstallLog, "{}", lookup_message(key, args));
}

}  // namespace

void tool_progress(term::ProgressBar& bar, const DownloadProgress& progress) {
  switch (progress.kind) {
    case DownloadProgress::Kind::Start:
      bar.set_position(0);
      break;
    case DownloadProgress::Kind::Progress:
      bar.set_length(progress.total);
      bar.set_position(progress.received);
      break;
    case DownloadProgress::Kind::ProgressBytes:
      bar.set_length(progress.received * 2);
      bar.set_position(progress.received);
      break;
    case DownloadProgress::Kind::Downloaded:
      tool_line("wizard.tool.download.success", progress, false);
      break;
    case DownloadProgress::Kind::Verified:
      tool_line("wizard.tool.verified", progress, false);
      break;
    case DownloadProgress::Kind::Extracted:
      tool_line("wizard.tool.extract.success", progress, true);
      break;
    case DownloadProgress::Kind::Complete:
      bar.finish();
      break;
    case DownloadProgress::Kind::Error:
      bar.abandon_with_message("Error: " + progress.message);
      break;
  }
}

tarvik_tools::DownloadList download_and_extract_tools(const Settings& config, const tarvik_tools::ToolsFile& tools,
                                                      const fs::path& download_folder, const fs::path& install_folder,
                                                      Runtime& rt, std::vector<std::string>* downloaded) {
  log::info(kToolInstallLog, "{}: {}", lookup_message("wizard.tools_download.progress"),
            rux::debug_form(download_folder));
  // The handler holds a handle of the bar: the forwarding threads of the
  // downloads may call it after this step has returned.
  term::ProgressBar bar = rt.console->download_bar();
  ToolProgressCallback handler = [bar](DownloadProgress progress) mutable { tool_progress(bar, progress); };
  return rt.services.setup_tools(tools, config.target.value_or(std::vector<std::string>{}), download_folder,
                                 install_folder, config.mirror, handler, downloaded);
}

void clean_up_download_folder(const VersionTools& tools, const Settings& config, const VersionPaths& paths) {
  const std::string shown = shown_text(tools.download_folder.string());
  try {
    std::vector<tool_downloads::KeptFolder> kept = tool_downloads::kept_folders(config);
    kept.push_back({paths.tarvik_folder, lookup_message("cleanup.what.framework")});
    kept.push_back({tools.install_folder, lookup_message("cleanup.what.tool_install")});
    const tool_downloads::CleanUp done =
        tool_downloads::clean_up(tools.download_folder, tools.written, tools.archive_names, kept);
    // Nothing removed and the folder kept: its line (why it stays) says all.
    if (done.cleaned()) log::info(kToolInstallLog, "{}: {}", lookup_message("wizard.tools.cleanup.success"), shown);
  } catch (const Error& e) {
    log::warn(kToolInstallLog, "{}: {}. {}", lookup_message("wizard.tools.cleanup.failure"), shown, e.what());
  }
}

}  // namespace rux::cli::wizard
