#pragma once
// Carrying work to the main thread, and the pools that run tasks off it.

#include <functional>
#include <string>

typedef struct _GThreadPool GThreadPool;

namespace webhost {

/// Runs `task` on the thread of the default main context (the event loop),
/// later, never inside this call. Tasks posted from any thread run in the
/// order of the posts. Never blocks.
void post_to_main(std::function<void()> task);

/// A pool of threads running tasks in the order they were queued, up to
/// `max_threads` at once. A task's exception is logged and dropped.
class WorkerPool {
 public:
  WorkerPool(std::string name, int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void push(std::function<void()> task);

 private:
  std::string name_;
  GThreadPool* pool_ = nullptr;
};

}  // namespace webhost
