#pragma once
// The owner of a file descriptor, the one way rux holds one.

namespace rux {

/// Owns a file descriptor and closes it when it goes out of scope. Move-only;
/// a default-constructed or released one holds nothing (-1).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  /// Gives up ownership and returns the descriptor.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor (ignoring the result) and takes `fd`.
  void reset(int fd = -1) noexcept;
  /// Closes the held descriptor now; throws rux::IoError when the close
  /// reports an error (a write that failed late). Nothing held: no-op.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace rux
