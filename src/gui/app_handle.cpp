/*
 * Forwards the operations of the application handle to a shared backend, so that commands depend
 * on an interface and not on the window host. of_host() wraps the host in the adapter defined
 * here, while the constructor accepts any other non-null backend. Copies of a handle share one
 * backend and, through it, one registered state. manage() has to register that state before
 * state() is used; try_state() can be called earlier.
 */
#include "gui/app_handle.hpp"

#include <stdexcept>

#include "gui/app_state.hpp"
#include "gui/host/host.hpp"

namespace rux::gui {
namespace {

// The state sits in the host's managed state under the type AppState.
class HostBackend final : public AppBackend {
 public:
  // Keeps a plain reference, so the host handle must outlive this adapter and the AppHandle copies
  // that share it.
  explicit HostBackend(webhost::AppHandle& host) : host_(host) {}
  bool emit(std::string_view event, const Json& payload) override { return host_.emit(event, payload); }
  void spawn(std::function<void()> task) override { host_.spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> task) override { host_.spawn_blocking(std::move(task)); }
  void exit(int status) override { host_.exit(status); }
  std::shared_ptr<webhost::KvStore> open_store(const std::filesystem::path& path) override {
    return host_.open_store(path);
  }
  bool manage(std::shared_ptr<AppState> state) override { return host_.manage<AppState>(std::move(state)); }
  std::shared_ptr<AppState> find_state() const override { return host_.try_state<AppState>(); }

 private:
  webhost::AppHandle& host_;
};

}  // namespace

AppHandle::AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {
  // Refusing null here lets the other methods call through backend_ without a check of their own.
  if (!backend_) throw std::invalid_argument("AppHandle needs a backend");
}

AppHandle AppHandle::of_host(webhost::AppHandle& host) { return AppHandle(std::make_shared<HostBackend>(host)); }

AppState& AppHandle::state() const {
  auto state = backend_->find_state();
  if (!state) throw std::logic_error("the graphical state is not registered yet");
  // The backend keeps the registered state until the process ends.
  return *state;
}

std::shared_ptr<AppState> AppHandle::try_state() const { return backend_->find_state(); }

bool AppHandle::manage(std::shared_ptr<AppState> state) const { return backend_->manage(std::move(state)); }

// Drops both signs of failure: the cast discards a false result and the handler swallows a
// std::exception. Something thrown that does not derive from std::exception would still reach the
// caller.
void AppHandle::emit(std::string_view event, const Json& payload) const {
  try {
    (void)backend_->emit(event, payload);
  } catch (const std::exception&) {
    // A failed send is ignored.
  }
}

void AppHandle::spawn(std::function<void()> task) const { backend_->spawn(std::move(task)); }
void AppHandle::spawn_blocking(std::function<void()> task) const { backend_->spawn_blocking(std::move(task)); }
void AppHandle::exit(int status) const { backend_->exit(status); }
std::shared_ptr<webhost::KvStore> AppHandle::open_store(const std::filesystem::path& path) const {
  return backend_->open_store(path);
}

}  // namespace rux::gui
