#pragma once
// The shared state of the graphical mode: the working copy of the settings
// the window edits and the installations use, the installation flags and one
// cache of measured mirror latencies per mirror kind. Each member sits behind
// its own poisonable lock (Guarded); no operation holds two of them. The
// state is registered once by the setup hook and reached through the
// application handle; nothing in it is saved.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "gui/app_handle.hpp"
#include "gui/guarded.hpp"
#include "lib/base/error.hpp"
#include "lib/network/mirror_latency.hpp"
#include "lib/settings/settings.hpp"

namespace rux::gui {

using MirrorEntry = mirror_latency::MirrorEntry;
using LatencyCache = std::optional<std::vector<MirrorEntry>>;

/// A failure of the shared state; what() is the text the page is answered with.
class StateError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::string_view kStateLockError =
    "Failed to obtain lock on AppState. Please retry the last action later.";
inline constexpr std::string_view kSettingsBusyError = "Settings are currently locked. Try again later.";
inline constexpr std::string_view kLockError = "Lock error";
inline constexpr std::string_view kInstallationInProgressError = "An installation is already in progress";

struct AppState {
  explicit AppState(Settings initial) : settings(std::move(initial)) {}

  Guarded<Settings> settings;
  Guarded<LatencyCache> tarvik_mirror_latency_entries;
  Guarded<LatencyCache> tools_mirror_latency_entries;
  Guarded<LatencyCache> pypi_mirror_latency_entries;
  Guarded<bool> is_installing{false};
  Guarded<bool> is_simple_installation{false};
};

/// Runs `change` on the shared settings under their lock (waiting without
/// limit), then writes the debug record "Settings after update: {}". A
/// poisoned lock throws StateError(kStateLockError) and the change does not
/// run. A change that throws rux::Error leaves the lock sound and the error
/// comes out unchanged (no debug record); any other exception poisons it.
void update_settings(const AppHandle& app, const std::function<void(Settings&)>& change);

/// A full copy of the shared settings, waiting for the lock without limit.
/// Throws StateError(kStateLockError) when the lock is poisoned.
Settings get_locked_settings(const AppHandle& app);

/// A full copy of the shared settings without waiting for the lock: up to 6
/// attempts 10 ms apart; a busy or poisoned lock is a failed attempt. Throws
/// StateError(kSettingsBusyError) after the sixth.
Settings get_settings_non_blocking(const AppHandle& app);
/// The same with `pause` run between two attempts in place of the 10 ms wait.
Settings get_settings_non_blocking(const AppHandle& app, const std::function<void()>& pause);

/// The flags. The readers answer false for a poisoned lock (with an error
/// record); the setters throw StateError(kLockError) and keep the value.
bool is_simple_installation(const AppHandle& app);
void set_is_simple_installation(const AppHandle& app, bool value);
bool is_installing(const AppHandle& app);
void set_installation_status(const AppHandle& app, bool value);

/// Marks an installation as running for its lifetime: the flag is checked
/// and set under one hold of its lock, so two installations never run at
/// once. Throws StateError(kInstallationInProgressError) when one is
/// running, StateError(kLockError) when the lock is poisoned. The flag is
/// cleared when the value goes away, on every way out.
class InstallationRun {
 public:
  explicit InstallationRun(const AppHandle& app);
  ~InstallationRun();
  InstallationRun(const InstallationRun&) = delete;
  InstallationRun& operator=(const InstallationRun&) = delete;

  /// Clears the flag now, so that a failure to clear it can be answered:
  /// throws StateError(kLockError) when its lock is poisoned. Afterwards the
  /// destructor leaves the flag alone.
  void finish();

 private:
  AppHandle app_;
  bool finished_ = false;
};

/// The latency caches: the getters answer a copy (none when never measured
/// or the lock is poisoned, with an error record); the setters store a copy,
/// replacing the list whole, and throw StateError(kLockError) when poisoned.
LatencyCache get_tarvik_mirror_latency_entries(const AppHandle& app);
void set_tarvik_mirror_latency_entries(const AppHandle& app, const std::vector<MirrorEntry>& entries);
LatencyCache get_tools_mirror_latency_entries(const AppHandle& app);
void set_tools_mirror_latency_entries(const AppHandle& app, const std::vector<MirrorEntry>& entries);
LatencyCache get_pypi_mirror_latency_entries(const AppHandle& app);
void set_pypi_mirror_latency_entries(const AppHandle& app, const std::vector<MirrorEntry>& entries);

}  // namespace rux::gui
