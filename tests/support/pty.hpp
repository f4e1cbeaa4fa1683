#pragma once
// A pseudo-terminal for tests of the terminal widgets: the widget runs on the
// slave side (usually on a thread of its own), the test types on the master
// side and reads what was drawn. Every wait is bounded by a deadline.

#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>

namespace rux::test {

class Pty {
 public:
  /// A terminal of `rows` × `columns`, in the usual cooked mode.
  explicit Pty(unsigned short rows = 24, unsigned short columns = 80);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }

  /// Changes the terminal's size (the slave's process group gets SIGWINCH).
  void resize(unsigned short rows, unsigned short columns);
  /// Writes bytes as if typed.
  void type(std::string_view bytes);
  /// Reads until `text` appears in what was drawn since the last call that
  /// found its text, and returns everything drawn so far. Fails the test
  /// (throws) after `timeout` (times patience()).
  const std::string& wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Reads everything written on the slave side before the call (a mark of
  /// its own is written there after it and read up to; the mark is not kept
  /// in what was drawn), and returns everything drawn so far (after
  /// `hang_up`, only that). Fails the test (throws) when the mark does not
  /// come back within a minute.
  const std::string& drain();
  /// Everything read from the master so far.
  const std::string& output() const { return output_; }
  /// Closes the master side: reads on the slave fail from then on.
  void hang_up();
  /// The slave's current terminal mode.
  termios mode() const;

 private:
  bool read_some(int timeout_ms);
  int master_ = -1;
  int slave_ = -1;
  std::string output_;
  std::size_t searched_ = 0;
};

/// Whether two terminal modes are the same in every flag and control character.
bool same_mode(const termios& a, const termios& b);

/// How often `needle` occurs in `haystack`.
std::size_t count_of(std::string_view haystack, std::string_view needle);

}  // namespace rux::test
