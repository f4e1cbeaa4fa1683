#pragma once
// A uniquely named folder in the system's temporary folder (made by mkdtemp,
// mode 0700) that is removed with everything in it when the value goes away,
// on every way out, an interruption included (interrupt.hpp). The front
// ends unpack offline archives into one.

#include <filesystem>
#include <optional>
#include <string>

#include "lib/interrupt.hpp"

namespace rux {

class TempFolder {
 public:
  /// Makes "{temp}/{prefix}XXXXXX" ("/tmp" when the system's temporary
  /// folder cannot be told). Throws rux::IoError with the system's text.
  explicit TempFolder(const std::string& prefix);
  /// Removes the folder; a failure is logged as a warning (target "rux::temp_folder").
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<interrupt::CleanupPath> cleanup_;
};

}  // namespace rux
