/*
 * Gives the graphical commands locked access to the shared state: a function reaches it through
 * the handle, holds one lock, and copies or changes the value. A poisoned lock is met in two ways:
 * the flag and cache readers log it and fall back to a default, while the setters and the settings
 * functions report a StateError. InstallationRun ties the installing flag to a scope, so that the
 * end of the scope clears it.
 */
#include "gui/app_state.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "lib/base/logging.hpp"

namespace rux::gui {
namespace {

constexpr std::string_view kAppStateLog = "rux::gui::app_state";
constexpr int kNonBlockingAttempts = 6;
constexpr std::chrono::milliseconds kNonBlockingPause{10};

// Being noreturn, this can end a function that has a result, as in get_settings_non_blocking(),
// without a return statement after it.
[[noreturn]] void fail(std::string_view text) { throw StateError(std::string(text)); }

bool read_flag(Guarded<bool>& flag, std::string_view name) {
  auto lock = flag.lock();
  if (lock.poisoned()) {
    // Released first, so that writing the log record does not keep other threads waiting for the
    // flag.
    lock.unlock();
    log::error(kAppStateLog, "Failed to acquire {} lock, {}", name,
               name == "is_installing" ? "assuming not installing" : "assuming false");
    return false;
  }
  return *lock;
}

void write_flag(Guarded<bool>& flag, bool value) {
  auto lock = flag.lock();
  if (lock.poisoned()) {
    lock.unlock();
    fail(kLockError);
  }
  *lock = value;
}

LatencyCache read_cache(Guarded<LatencyCache>& cache, std::string_view name) {
  auto lock = cache.lock();
  if (lock.poisoned()) {
    lock.unlock();
    log::error(kAppStateLog, "Failed to acquire {} lock, returning None", name);
    return std::nullopt;
  }
  // The copy is made while the guard is still held, so the caller gets a list that later writers
  // cannot change.
  return *lock;
}

// An empty list is stored as a present value. A reader can therefore tell "measured, no entries"
// from nullopt, which stands for no stored result or a poisoned lock.
void write_cache(Guarded<LatencyCache>& cache, const std::vector<MirrorEntry>& entries) {
  auto lock = cache.lock();
  if (lock.poisoned()) {
    lock.unlock();
    fail(kLockError);
  }
  *lock = entries;
}

}  // namespace

// The lock is held through the callback and the debug record, so a slow change delays everyone
// else who needs the settings.
void update_settings(const AppHandle& app, const std::function<void(Settings&)>& change) {
  auto lock = app.state().settings.lock();
  if (lock.poisoned()) {
    lock.unlock();
    fail(kStateLockError);
  }
  // Carries the error past the handler so that the lock can be released before the rethrow;
  // unwinding with the lock still held would poison it. Nothing is rolled back: edits made before
  // the throw stay in the settings.
  std::exception_ptr failure;
  try {
    change(*lock);
  } catch (const Error&) {
    failure = std::current_exception();
  }
  if (failure) {
    lock.unlock();
    std::rethrow_exception(failure);
  }
  log::debug(kAppStateLog, "Settings after update: {}", *lock);
}

Settings get_locked_settings(const AppHandle& app) {
  auto lock = app.state().settings.lock();
  if (lock.poisoned()) {
    lock.unlock();
    fail(kStateLockError);
  }
  return *lock;
}

Settings get_settings_non_blocking(const AppHandle& app) {
  return get_settings_non_blocking(app, [] { std::this_thread::sleep_for(kNonBlockingPause); });
}

Settings get_settings_non_blocking(const AppHandle& app, const std::function<void()>& pause) {
  auto& settings = app.state().settings;
  // Six attempts have five pauses between them, so the default overload sleeps for at least 50 ms
  // in total before it gives up. No pause follows the last attempt.
  for (int attempt = 1; attempt <= kNonBlockingAttempts; ++attempt) {
    if (auto lock = settings.try_lock(); lock && !lock->poisoned()) return **lock;
    if (attempt < kNonBlockingAttempts) pause();
  }
  fail(kSettingsBusyError);
}

bool is_simple_installation(const AppHandle& app) {
  return read_flag(app.state().is_simple_installation, "is_simple_installation");
}
void set_is_simple_installation(const AppHandle& app, bool value) {
  write_flag(app.state().is_simple_installation, value);
}
bool is_installing(const AppHandle& app) { return read_flag(app.state().is_installing, "is_installing"); }
void set_installation_status(const AppHandle& app, bool value) { write_flag(app.state().is_installing, value); }

// When this constructor throws, the destructor does not run, so a refused second installation
// cannot clear the flag that belongs to the first.
InstallationRun::InstallationRun(const AppHandle& app) : app_(app) {
  auto lock = app_.state().is_installing.lock();
  if (lock.poisoned()) {
    lock.unlock();
    fail(kLockError);
  }
  if (*lock) {
    // Unlocking before the throw keeps an ordinary refusal from poisoning the flag's lock.
    lock.unlock();
    fail(kInstallationInProgressError);
  }
  *lock = true;
}

void InstallationRun::finish() {
  // Set before the flag is cleared: if clearing throws, the caller gets the error and the
  // destructor does not try a second time.
  finished_ = true;
  set_installation_status(app_, false);
}

InstallationRun::~InstallationRun() {
  if (finished_) return;
  // An exception leaving a destructor would end the process, so a poisoned lock is only logged
  // here. Call finish() where the failure has to be answered.
  try {
    set_installation_status(app_, false);
  } catch (const StateError&) {
    log::error(kAppStateLog, "Failed to acquire is_installing lock, the installation flag stays set");
  }
}

// The three pairs of cache functions differ only in the member they use; the text passed along
// merely names the lock in the log record.
LatencyCache get_tarvik_mirror_latency_entries(const AppHandle& app) {
  return read_cache(app.state().tarvik_mirror_latency_entries, "tarvik_mirror_latency_entries");
}
void set_tarvik_mirror_latency_entries(const AppHandle& app, const std::vector<MirrorEntry>& entries) {
  write_cache(app.state().tarvik_mirror_latency_entries, entries);
}
LatencyCache get_tools_mirror_latency_entries(const AppHandle& app) {
  return read_cache(app.state().tools_mirror_latency_entries, "tools_mirror_latency_entries");
}
void set_tools_mirror_latency_entries(const AppHandle& app, const std::vector<MirrorEntry>& entries) {
  write_cache(app.state().tools_mirror_latency_entries, entries);
}
LatencyCache get_pypi_mirror_latency_entries(const AppHandle& app) {
  return read_cache(app.state().pypi_mirror_latency_entries, "pypi_mirror_latency_entries");
}
void set_pypi_mirror_latency_entries(const AppHandle& app, const std::vector<MirrorEntry>& entries) {
  write_cache(app.state().pypi_mirror_latency_entries, entries);
}

}  // namespace rux::gui
