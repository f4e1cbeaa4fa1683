/*
 * Plays the host's part for commands under test and compares what they send with a kept recording.
 * A RecordingApp and its handles lead to one Backend, which keeps events, exit requests, stores,
 * task threads and the registered state behind a single mutex. One condition variable serves both
 * the waits for events and the waits for tasks. call_command dispatches a call and waits until its
 * tasks are done; expect_page_stream then evens out the recorded events and writes or checks the
 * file.
 */
#include "support/recording_app.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/command_table.hpp"
#include "gui/dispatcher.hpp"
#include "gui/host/kv_store.hpp"
#include "support/test_env.hpp"

namespace rux::test {

// The outer class reaches into these fields directly and takes mutex_ itself each time, so a new
// accessor there has to lock as well.
class RecordingApp::Backend final : public gui::AppBackend {
 public:
  bool emit(std::string_view event, const gui::Json& payload) override {
    // Invalid UTF-8 in a payload becomes replacement characters; the default handler would throw
    // here instead.
    std::string text = payload.dump(-1, ' ', false, gui::Json::error_handler_t::replace);
    std::function<void(const RecordedEvent&)> hook;
    RecordedEvent sent;
    {
      std::lock_guard lock(mutex_);
      if (emit_fails_) return false;
      events_.push_back({std::string(event), std::move(text), std::chrono::steady_clock::now()});
      changed_.notify_all();
      hook = hook_;
      // The hook gets a copy, since another thread may grow or clear events_ once the lock is
      // gone.
      if (hook) sent = events_.back();
    }
    // Called without the lock, so the hook may itself use events() or other methods that take
    // mutex_. Hooks for events from different threads can therefore overlap.
    if (hook) hook(sent);
    return true;
  }

  void spawn(std::function<void()> task) override { start(std::move(task), false); }
  void spawn_blocking(std::function<void()> task) override { start(std::move(task), true); }

  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
  }

  std::shared_ptr<webhost::KvStore> open_store(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    // Checked before the lookup, so while the flag is set even a path whose store is already open
    // fails.
    if (store_fails_) throw std::runtime_error("the store cannot be opened");
    // Repeated opens of one path share one store. Paths are compared as given: "a/b" and "a/./b"
    // would get two.
    auto& store = stores_[path];
    if (!store) store = std::make_shared<webhost::KvStore>(path);
    return store;
  }

  bool manage(std::shared_ptr<gui::AppState> state) override {
    std::lock_guard lock(mutex_);
    // The first state stays; a second one is turned down and the caller learns it from the result.
    if (state_) return false;
    state_ = std::move(state);
    return true;
  }

  std::shared_ptr<gui::AppState> find_state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  ~Backend() override { wait_idle(std::chrono::minutes(5)); }

  // Waits until no task runs, then takes over all thread objects and joins them, which is brief
  // because their tasks have ended. On time-out they are detached instead, since destroying a
  // joinable std::thread ends the program. running_ still counts those tasks, so a later call
  // waits for them again.
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    bool idle = changed_.wait_for(lock, timeout, [&] { return running_ == 0; });
    std::vector<std::thread> finished;
    finished.swap(threads_);
    lock.unlock();
    for (auto& thread : finished) {
      if (idle) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    return idle;
  }

  void start(std::function<void()> task, bool blocking) {
    std::lock_guard lock(mutex_);
    // Counted here and not on the new thread, so a wait right after spawn already sees the task. A
    // task that starts another keeps the count above zero throughout: 1, 2, 1, 0.
    ++running_;
    ++started_;
    if (blocking) ++blocking_started_;
    threads_.emplace_back([this, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        // As on the host's pool: a task's exception is dropped.
      }
      task = nullptr;  // the handles it holds go before the task counts as ended
      // start holds mutex_ until the thread is in threads_, so a very short task cannot count as
      // ended before wait_idle is able to find its thread.
      std::lock_guard done(mutex_);
      --running_;
      changed_.notify_all();
    });
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<int> exits_;
  std::map<std::filesystem::path, std::shared_ptr<webhost::KvStore>> stores_;
  std::shared_ptr<gui::AppState> state_;
  std::vector<std::thread> threads_;
  std::size_t running_ = 0;
  std::size_t started_ = 0;
  std::size_t blocking_started_ = 0;
  std::function<void(const RecordedEvent&)> hook_;
  bool emit_fails_ = false;
  bool store_fails_ = false;
};

RecordingApp::RecordingApp() : RecordingApp(Settings::defaults()) {}

RecordingApp::RecordingApp(Settings settings) : backend_(std::make_shared<Backend>()) {
  // The result can be ignored: a new backend has no state yet, so this registration succeeds.
  backend_->manage(std::make_shared<gui::AppState>(std::move(settings)));
}

RecordingApp::RecordingApp(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

RecordingApp RecordingApp::without_state() { return RecordingApp(std::make_shared<Backend>()); }

RecordingApp::~RecordingApp() {
  // Waits while backend_ is still held, so that tasks let go of their handles before this
  // reference goes. A moved-from app has no backend and nothing to wait for.
  if (backend_) backend_->wait_idle(std::chrono::minutes(5));
}

RecordingApp::RecordingApp(RecordingApp&&) noexcept = default;

gui::AppHandle RecordingApp::handle() const { return gui::AppHandle(backend_); }

gui::AppState& RecordingApp::state() const { return handle().state(); }

std::vector<RecordedEvent> RecordingApp::events() const {
  // The copy lets callers walk through the events without the lock while tasks go on sending.
  std::lock_guard lock(backend_->mutex_);
  return backend_->events_;
}

std::vector<std::string> RecordingApp::payloads(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& event : events()) {
    if (event.name == name) out.push_back(event.payload);
  }
  return out;
}

std::vector<gui::Json> RecordingApp::json_payloads(std::string_view name) const {
  std::vector<gui::Json> out;
  for (auto& text : payloads(name)) out.push_back(gui::Json::parse(text));
  return out;
}

std::vector<std::string> RecordingApp::event_lines() const {
  // The payload below is not const, so `[]` on a missing key adds a null; an absent detail and a
  // null one both show as "-".
  auto text = [](const nlohmann::json& value) { return value.is_null() ? std::string("-") : value.get<std::string>(); };
  std::vector<std::string> out;
  for (const auto& event : events()) {
    auto payload = nlohmann::json::parse(event.payload);
    if (event.name == "installation-progress") {
      out.push_back(fmt::format("P {} {} {} | {} @{}", payload["stage"].get<std::string>(),
                                payload["percentage"].get<int>(), payload["message"].get<std::string>(),
                                text(payload["detail"]), text(payload["version"])));
    } else if (event.name == "log-message") {
      out.push_back(fmt::format("L {} {}", payload["level"].get<std::string>(), payload["message"].get<std::string>()));
    } else if (event.name == "installation-plan") {
      // The index is shown as sent, without adding one: index 0 of 2 versions gives "plan 0/2".
      out.push_back(fmt::format("plan {}/{}",
                                payload["current_version_index"].is_null()
                                    ? std::string("-")
                                    : std::to_string(payload["current_version_index"].get<int>()),
                                payload["total_versions"].get<int>()));
    } else {
      out.push_back(event.name + " " + event.payload);
    }
  }
  return out;
}

void RecordingApp::clear_events() {
  std::lock_guard lock(backend_->mutex_);
  // Only the events go; task counts and exit requests keep adding up over the app's whole life.
  backend_->events_.clear();
}

bool RecordingApp::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(backend_->mutex_);
  // Events sent before the call count too. To wait for new ones only, call clear_events before the
  // action that sends them.
  return backend_->changed_.wait_for(lock, patient(timeout), [&] {
    std::size_t seen = 0;
    for (auto& event : backend_->events_) seen += event.name == name ? 1 : 0;
    return seen >= count;
  });
}

bool RecordingApp::wait_for_tasks(std::chrono::milliseconds timeout) const {
  return backend_->wait_idle(patient(timeout));
}

std::size_t RecordingApp::tasks_started() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->started_;
}

std::size_t RecordingApp::blocking_tasks_started() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->blocking_started_;
}

std::vector<int> RecordingApp::exit_requests() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->exits_;
}

void RecordingApp::on_event(std::function<void(const RecordedEvent&)> hook) {
  std::lock_guard lock(backend_->mutex_);
  // An emit that has already copied the old hook may still call it after this returns.
  backend_->hook_ = std::move(hook);
}

void RecordingApp::set_emit_fails(bool fails) {
  std::lock_guard lock(backend_->mutex_);
  backend_->emit_fails_ = fails;
}

void RecordingApp::set_store_fails(bool fails) {
  std::lock_guard lock(backend_->mutex_);
  backend_->store_fails_ = fails;
}

CommandAnswer call_command(RecordingApp& app, const std::string& name, gui::Json args) {
  // Shared with the resolver's callback and not plain locals: after a time-out a task may still
  // answer when this function has returned.
  auto mutex = std::make_shared<std::mutex>();
  auto answers = std::make_shared<std::vector<CommandAnswer>>();
  webhost::Resolver resolver(name, [mutex, answers](bool ok, gui::Json value) {
    std::lock_guard lock(*mutex);
    answers->push_back({ok, std::move(value)});
  });
  EXPECT_TRUE(gui::dispatch(gui::command_table(), app.handle(), gui::Call{name, std::move(args), std::move(resolver)}))
      << name;
  EXPECT_TRUE(app.wait_for_tasks()) << name;
  std::lock_guard lock(*mutex);
  // No answer and a second answer both fail the test. With none, the caller gets a default answer,
  // which is not ok and has a null value.
  EXPECT_EQ(answers->size(), 1u) << name;
  return answers->empty() ? CommandAnswer{} : answers->front();
}

namespace {

/// Every string inside `value` with the replacements made.
void replace_texts(gui::Json& value, const std::vector<std::pair<std::string, std::string>>& replacements) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (const auto& [from, to] : replacements) {
      // An empty text would match at every position and the loop would not end.
      if (from.empty()) continue;
      // The search resumes behind the inserted text, so a value that contains its own key is not
      // replaced again: "a" to "aa" turns "a" into "aa" and stops.
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    value = text;
  } else if (value.is_structured()) {
    // Goes through array items and object values; object keys stay as they are.
    for (auto& item : value) replace_texts(item, replacements);
  }
}

/// A tool download's progress below 100 %: "Tool 2/4 - 57%".
bool partial_tool_download(const gui::Json& payload) {
  static const std::regex kPartial(R"(- (\d+)%$)");
  if (payload.value("stage", "") != "tools" || !payload.contains("detail") || !payload["detail"].is_string()) {
    return false;
  }
  std::smatch match;
  const std::string detail = payload["detail"].get<std::string>();
  // "- 57%" at the end of the detail counts as partial, "- 100%" does not, so the event of a
  // finished download stays in the stream.
  return std::regex_search(detail, match, kPartial) && std::stoi(match[1].str()) < 100;
}

}  // namespace

void expect_page_stream(const RecordingApp& app, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& replacements, const gui::Json& answer) {
  // Longer texts first, so a replacement inside another one is not split.
  auto ordered = replacements;
  // The stable sort keeps the caller's order among texts of equal length, so the result does not
  // vary.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  gui::Json events = gui::Json::array();
  for (const auto& event : app.events()) {
    gui::Json payload = gui::Json::parse(event.payload);
    if (event.name == "installation-progress" && partial_tool_download(payload)) continue;
    // Replaced only where present, so a log event that loses its timestamp still shows as a
    // difference.
    if (event.name == "log-message" && payload.contains("timestamp")) payload["timestamp"] = "2026-01-01T00:00:00Z";
    replace_texts(payload, ordered);
    events.push_back(gui::Json::array({event.name, std::move(payload)}));
  }
  gui::Json recorded_answer = answer;
  replace_texts(recorded_answer, ordered);
  const gui::Json recording = {{"answer", recorded_answer}, {"events", events}};

  const std::filesystem::path file =
      std::filesystem::path(RUX_SOURCE_DIR) / "frontend/tests/fixtures/streams" / (name + ".json");
  const char* record = std::getenv("RUX_RECORD_PAGE_STREAMS");
  // Only the exact value "1" records. This branch returns without comparing, so a recording run
  // does not check the stream.
  if (record != nullptr && std::string_view(record) == "1") {
    // One event a line, so a change shows as the lines it changes.
    std::string text = "{\"answer\": " + recording["answer"].dump() + ",\n \"events\": [";
    for (std::size_t i = 0; i < events.size(); ++i) text += (i == 0 ? "\n  " : ",\n  ") + events[i].dump();
    write_file(file, text + "\n ]\n}\n");
    return;
  }
  // ASSERT_TRUE returns from this function on failure, so the parse below does not run on a
  // missing file; the calling test itself goes on.
  ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing: run with RUX_RECORD_PAGE_STREAMS=1";
  const gui::Json kept = gui::Json::parse(read_file(file));
  // Both sides are dumped by the same code, so the spacing and line breaks of the kept file do not
  // matter. The order of the events does.
  auto lines = [](const gui::Json& stream) {
    std::vector<std::string> out{"answer " + stream.at("answer").dump()};
    for (const auto& event : stream.at("events")) out.push_back(event.dump());
    return out;
  };
  EXPECT_EQ(lines(recording), lines(kept))
      << "the page's tests replay " << file << ", which no longer holds what the backend sends: "
      << "run this test with RUX_RECORD_PAGE_STREAMS=1 and check the page's tests with the new recording";
}

}  // namespace rux::test
