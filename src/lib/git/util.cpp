#include "lib/git/util.hpp"

#include "lib/error.hpp"
#include "lib/fs_io.hpp"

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
  try {
    replace_file(path, content, static_cast<mode_t>(mode));
  } catch (const IoError& e) {
    throw IoError("Failed to write " + path.string() + ": " + e.what(), e.code());
  }
}

std::string read_whole_file(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const IoError& e) {
    throw IoError("Failed to read " + path.string() + ": " + e.what(), e.code());
  }
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  try {
    return read_file_if_exists(path);
  } catch (const IoError& e) {
    throw IoError("Failed to read " + path.string() + ": " + e.what(), e.code());
  }
}

}  // namespace rux::git
