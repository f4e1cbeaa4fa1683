// The progress callback of one version's tool setup: each message of the
// tool-installation loop becomes one "installation-progress" event in the
// band 65..89, and the steps a user follows also a "log-message" line.

#include <cmath>
#include <limits>

#include "gui/commands/tarvik_tools.hpp"
#include "gui/events.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/messages.hpp"

namespace rux::gui::commands::tarvik_tools {

namespace {

using messages::lookup_message;

constexpr std::uint32_t kBandStart = 65;
constexpr std::uint32_t kBandWidth = 25;
constexpr std::uint32_t kBandCap = 89;

/// A float turned into an unsigned 32-bit number: truncated toward zero,
/// negative values and NaN give 0, values beyond the range the largest value.
std::uint32_t to_u32(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

std::uint32_t capped(std::uint32_t percentage) { return percentage < kBandCap ? percentage : kBandCap; }

/// The display form of the part of a name after its last "/".
std::string display_of_last_part(const std::string& name) {
  std::size_t slash = name.rfind('/');
  return display_form(slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1));
}

/// ⌊received × 100 ÷ total⌋ in 64 bits; a count that would overflow is taken
/// as the whole download.
std::uint64_t percent_of(std::uint64_t received, std::uint64_t total) {
  if (received > std::numeric_limits<std::uint64_t>::max() / 100) return 100;
  return received * 100 / total;
}

}  // namespace

std::string tool_name_from_url(const std::string& url) {
  std::optional<std::string> last = file_name_from_url(url);
  if (!last) return lookup_message("gui.setup_tools.unknown_tool");
  std::string name;
  std::size_t start = 0;
  for (int piece = 0; piece < 3; ++piece) {
    std::size_t dash = last->find('-', start);
    if (piece > 0) name += '-';
    name += last->substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  name = replace_all(name, ".tar", "");
  return replace_all(name, ".zip", "");
}

std::string display_form(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = ' ';
  }
  return out;
}

std::uint32_t tools_band_percentage(std::uint32_t done, float total) {
  float share = static_cast<float>(done) / total;
  return capped(saturating_add(kBandStart, to_u32(share * static_cast<float>(kBandWidth))));
}

std::uint32_t tools_download_percentage(std::uint32_t done, float total, std::uint64_t received,
                                        std::uint64_t bytes_total) {
  std::uint64_t percent = percent_of(received, bytes_total);
  float base_share = static_cast<float>(done) / total;
  std::uint32_t base = saturating_add(kBandStart, to_u32(base_share * static_cast<float>(kBandWidth)));
  float tool_share = (static_cast<float>(kBandWidth) / total) * (static_cast<float>(percent) / 100.0f);
  return capped(saturating_add(base, to_u32(tool_share)));
}

ToolSetupProgress::ToolSetupProgress(AppHandle app, std::string version, std::uint32_t total)
    : app_(std::move(app)), version_(std::move(version)), shared_(std::make_shared<Shared>()),
      total_(static_cast<float>(total)) {}

std::uint32_t ToolSetupProgress::finished() const {
  std::lock_guard lock(shared_->finished_mutex);
  return shared_->finished;
}

std::string ToolSetupProgress::current_tool() const {
  std::lock_guard lock(shared_->tool_mutex);
  return shared_->current_tool;
}

std::string ToolSetupProgress::tool_for(const std::string& url) const {
  std::lock_guard lock(shared_->tool_mutex);
  if (!url.empty()) shared_->current_tool = tool_name_from_url(url);
  return shared_->current_tool;
}

void ToolSetupProgress::emit_tools(std::uint32_t percentage, std::string message, std::string detail) const {
  emit_installation_event(app_, InstallationProgress{InstallationStage::Tools, percentage, std::move(message),
                                                     std::move(detail), version_});
}

void ToolSetupProgress::finish() const {
  emit_tools(kBandCap, lookup_message("gui.setup_tools.all_downloaded"),
             lookup_message("gui.setup_tools.completed_installation", {{"count", std::to_string(to_u32(total_))}}));
}

void ToolSetupProgress::operator()(DownloadProgress message) const {
  using Kind = DownloadProgress::Kind;
  const std::string total = std::to_string(to_u32(total_));
  // The count is read (and released) before the tool in work, so the only
  // nesting of the locks is count, then tool (in Extracted).
  auto read_done = [&] {
    std::lock_guard lock(shared_->finished_mutex);
    return shared_->finished;
  };

  switch (message.kind) {
    case Kind::Start: {
      std::string name = tool_for(message.url);
      std::uint32_t done = read_done();
      emit_tools(tools_band_percentage(done, total_),
                 lookup_message("gui.setup_tools.preparing", {{"tool_name", display_form(name)}}),
                 lookup_message("gui.setup_tools.starting_tool", {{"current", done + 1}, {"total", total}}));
      emit_log_message(app_, MessageLevel::Info,
                       lookup_message("gui.setup_tools.starting_download", {{"tool_name", name}}));
      break;
    }
    case Kind::Progress: {
      if (message.total == 0) break;
      std::uint32_t done = read_done();
      std::string tool = current_tool();
      std::uint64_t percent = percent_of(message.received, message.total);
      emit_tools(tools_download_percentage(done, total_, message.received, message.total),
                 lookup_message("gui.setup_tools.downloading", {{"tool_name", display_of_last_part(tool)}}),
                 lookup_message("gui.setup_tools.tool_progress",
                                {{"current", done + 1}, {"total", total}, {"percentage", percent}}));
      break;
    }
    case Kind::Downloaded: {
      std::uint32_t done = read_done();
      std::string tool = tool_for(message.url);
      emit_tools(capped(saturating_add(tools_band_percentage(done, total_), 1)),
                 lookup_message("gui.setup_tools.verifying", {{"tool_name", display_form(tool)}}),
                 lookup_message("gui.setup_tools.downloaded_tool", {{"current", done + 1}, {"total", total}}));
      emit_log_message(app_, MessageLevel::Info, lookup_message("gui.setup_tools.downloaded", {{"tool_name", tool}}));
      break;
    }
    case Kind::Verified: {
      std::uint32_t done = read_done();
      std::string tool = tool_for(message.url);
      emit_tools(capped(saturating_add(tools_band_percentage(done, total_), 2)),
                 lookup_message("gui.setup_tools.extracting", {{"tool_name", display_form(tool)}}),
                 lookup_message("gui.setup_tools.verified_tool", {{"current", done + 1}, {"total", total}}));
      emit_log_message(app_, MessageLevel::Success,
                       lookup_message("gui.setup_tools.verified", {{"tool_name", tool}}));
      break;
    }
    case Kind::Extracted: {
      // The count stays locked until the event and the line are sent, so the
      // "n of total" reports of two threads never cross.
      std::lock_guard count_lock(shared_->finished_mutex);
      if (shared_->finished != std::numeric_limits<std::uint32_t>::max()) ++shared_->finished;
      std::uint32_t done = shared_->finished;
      std::string tool = tool_for(message.url);
      emit_tools(tools_band_percentage(done, total_),
                 lookup_message("gui.setup_tools.installed", {{"tool_name", display_form(tool)}}),
                 lookup_message("gui.setup_tools.completed_tools", {{"current", done}, {"total", total}}));
      emit_log_message(app_, MessageLevel::Success,
                       lookup_message("gui.setup_tools.installed_tool",
                                      {{"tool_name", tool}, {"current", done}, {"total", total}}));
      break;
    }
    case Kind::Complete:
      // The end of one tool: the count rises only on Extracted, so a tool
      // found installed is not counted. "All tools downloaded" comes once,
      // from finish().
      break;
    case Kind::Error: {
      std::string tool = current_tool();
      emit_installation_event(app_, InstallationProgress{InstallationStage::Error, 0,
                                                         lookup_message("gui.setup_tools.tool_failed",
                                                                        {{"tool_name", tool}}),
                                                         message.message, version_});
      emit_log_message(app_, MessageLevel::Error,
                       lookup_message("gui.setup_tools.tool_error", {{"error", message.message}}));
      break;
    }
    case Kind::ProgressBytes:
      // The loop never forwards downloads of unknown size.
      break;
  }
}

}  // namespace rux::gui::commands::tarvik_tools
