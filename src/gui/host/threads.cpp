/*
 * Moves work between threads: closures posted from anywhere gather in one queue that a GLib idle
 * source empties on the main loop, while a WorkerPool hands its closures to a GLib thread pool.
 * The queue and its flag change together under queue_mutex, so a burst of posts shares one
 * scheduled drain. Pool tasks do not pass through that queue.
 */
#include "gui/host/threads.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <glib.h>

#include "gui/host/log.hpp"

namespace webhost {
namespace {

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;
bool drain_scheduled = false;

gboolean drain_queue(gpointer) {
  std::deque<std::function<void()>> tasks;
  {
    // The tasks run after this lock is released, so one may post again without deadlock; with the
    // flag cleared, that post schedules a new drain.
    std::lock_guard lock(queue_mutex);
    tasks.swap(queue);
    drain_scheduled = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      log(LogLevel::Error, "webhost", "Main-thread task failed: {}", e.what());
    }
  }
  return G_SOURCE_REMOVE;
}

void run_pool_task(gpointer data, gpointer pool_name) {
  // Takes ownership of the closure that push allocated, so it is freed even when the task throws.
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  try {
    (*task)();
  } catch (const std::exception& e) {
    log(LogLevel::Error, "webhost", "Task on {} failed: {}", static_cast<const std::string*>(pool_name)->c_str(),
        e.what());
  } catch (...) {
    log(LogLevel::Error, "webhost", "Task on {} failed", static_cast<const std::string*>(pool_name)->c_str());
  }
}

}  // namespace

void post_to_main(std::function<void()> task) {
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(task));
  if (!drain_scheduled) {
    drain_scheduled = true;
    // Default priority, because the usual idle priority would leave tasks waiting behind events
    // and redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
  }
}

WorkerPool::WorkerPool(std::string name, int max_threads) : name_(std::move(name)) {
  GError* error = nullptr;
  // Tasks use the address of name_ in their log lines, so the name must outlive them; the
  // destructor waits for them before the members go.
  pool_ = g_thread_pool_new(run_pool_task, &name_, max_threads, FALSE, &error);
  if (!pool_) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("Failed to create the " + name_ + ": " + message);
  }
}

WorkerPool::~WorkerPool() {
  // Waits for the queued tasks; the application itself never gets here, as
  // it ends with _exit.
  g_thread_pool_free(pool_, FALSE, TRUE);
}

void WorkerPool::push(std::function<void()> task) {
  auto* data = new std::function<void()>(std::move(task));
  GError* error = nullptr;
  if (!g_thread_pool_push(pool_, data, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    delete data;
    throw std::runtime_error("Failed to queue a task on the " + name_ + ": " + message);
  }
}

}  // namespace webhost
