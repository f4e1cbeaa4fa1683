#pragma once
// Guarded<T>: a value behind a mutex of its own that is poisoned when an
// exception unwinds through a scope holding it, so that later users learn
// that the value may be half-changed. The mark is never cleared.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace rux::gui {

template <class T>
class Guarded {
 public:
  /// The held lock: access to the value until it goes away. Leaving a scope
  /// by an exception while holding it poisons the Guarded.
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_), poisoned_(other.poisoned_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    /// Whether the value was poisoned when this lock was taken.
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    /// Releases the lock early (never poisons).
    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class Guarded;
    Lock(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_.load()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  /// Waits for the lock without limit.
  Lock lock() { return Lock(*this, std::unique_lock<std::mutex>(mutex_)); }
  /// The lock when it is free now; none when another holder has it.
  std::optional<Lock> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Lock(*this, std::move(lock));
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace rux::gui
