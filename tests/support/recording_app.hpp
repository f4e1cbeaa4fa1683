#pragma once
// A graphical application without a window, for testing commands: a real
// AppState and an AppHandle whose events are recorded (in order, from any
// thread, as compact JSON texts), whose tasks run on threads of their own
// that the test can wait for, whose stores are real key-value store files
// and whose exit requests are recorded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_handle.hpp"
#include "gui/app_state.hpp"

namespace rux::test {

struct RecordedEvent {
  std::string name;
  std::string payload;  ///< compact JSON
  /// When it was sent (not compared).
  std::chrono::steady_clock::time_point sent{};
  bool operator==(const RecordedEvent& other) const { return name == other.name && payload == other.payload; }
};

class RecordingApp {
 public:
  /// With the built-in default settings (needs a HOME, e.g. HermeticHome).
  RecordingApp();
  explicit RecordingApp(Settings settings);
  /// No AppState registered yet (as before the setup hook).
  static RecordingApp without_state();
  ~RecordingApp();
  RecordingApp(RecordingApp&&) noexcept;
  RecordingApp& operator=(RecordingApp&&) = delete;

  gui::AppHandle handle() const;
  gui::AppState& state() const;

  std::vector<RecordedEvent> events() const;
  /// The payloads of the events of that name, in order.
  std::vector<std::string> payloads(std::string_view name) const;
  /// The parsed payloads of the events of that name, in order.
  std::vector<gui::Json> json_payloads(std::string_view name) const;
  /// Each event as one line: "P stage percentage message | detail @version"
  /// ("-" for an absent detail or version) for a progress event, "L level
  /// text" for a log line, "plan index/total" for a plan ("-" for no index),
  /// else "name payload".
  std::vector<std::string> event_lines() const;
  void clear_events();
  /// Waits until `count` events of that name were sent; false on time-out
  /// (`timeout` times the tests' patience).
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

  /// Waits until every task started with spawn or spawn_blocking (also
  /// those started by tasks) has ended; false on time-out (`timeout` times
  /// the tests' patience).
  bool wait_for_tasks(std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  /// Tasks started so far, and those of them started with spawn_blocking.
  std::size_t tasks_started() const;
  std::size_t blocking_tasks_started() const;

  /// The statuses exit() was asked for, in order.
  std::vector<int> exit_requests() const;

  /// Called with each event as it is sent, on the sending thread, after it is
  /// recorded (none: no hook): a test can look at the files at that moment.
  void on_event(std::function<void(const RecordedEvent&)> hook);

  /// While set, emit reports failure and records nothing.
  void set_emit_fails(bool fails);
  /// While set, open_store throws as a store that cannot be opened.
  void set_store_fails(bool fails);

 private:
  class Backend;
  explicit RecordingApp(std::shared_ptr<Backend> backend);
  std::shared_ptr<Backend> backend_;
};

/// The answer of one call: resolved (ok) with its value, or rejected with
/// its text.
struct CommandAnswer {
  bool ok = false;
  gui::Json value;
};

/// Calls a command of the real command table by name, as the page does,
/// through the dispatcher; waits for its one answer and for every task it
/// started.
CommandAnswer call_command(RecordingApp& app, const std::string& name, gui::Json args = gui::Json::object());

/// The events recorded so far as the page receives them, and the command's
/// answer, kept in frontend/tests/fixtures/streams/{name}.json, where the
/// page's own tests replay them: the test fails when the recording there is
/// no longer what the backend sends. With RUX_RECORD_PAGE_STREAMS=1 in the
/// environment the file is written anew instead.
///
/// To make the recording the same on every machine and run, each text of
/// `replacements` (e.g. the temporary HOME, the loopback server's address)
/// is replaced by its value, log timestamps are a fixed one, and a tool's
/// download progress below 100 % (whose steps depend on how the bytes
/// arrive) is left out. `answer` is {"resolved": value} or {"rejected": text}.
void expect_page_stream(const RecordingApp& app, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& replacements, const gui::Json& answer);

}  // namespace rux::test
