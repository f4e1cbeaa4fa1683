#include "lib/git/util.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error.hpp"

namespace rux::git {

std::string quote_for_message(std::string_view text) {
  std::string out = "'";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  out += '\'';
  return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  std::string tmpl = path.string() + ".tmpXXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw IoError::from_errno("Failed to create " + tmpl);
  auto fail = [&](const std::string& what) {
    IoError err = IoError::from_errno(what);
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw err;
  };
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, mode & ~mask) != 0) fail("Failed to set permissions of " + tmpl);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Failed to write " + tmpl);
    }
    done += std::size_t(n);
  }
  if (::close(fd) != 0) {
    IoError err = IoError::from_errno("Failed to write " + tmpl);
    ::unlink(tmpl.c_str());
    throw err;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    IoError err = IoError::from_errno("Failed to rename " + tmpl + " to " + path.string());
    ::unlink(tmpl.c_str());
    throw err;
  }
}

std::string read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno("Failed to read " + path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError err = IoError::from_errno("Failed to read " + path.string());
      ::close(fd);
      throw err;
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace rux::git
