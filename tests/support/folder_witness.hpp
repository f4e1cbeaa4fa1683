#pragma once
// What a folder that was there before some work holds of its own, taken
// before that work: which folder it is (device and inode), an extended
// attribute set on it, and a program whose working folder it is. Work that
// replaces the folder (a new one renamed over it) loses all three; work
// that fills it keeps them.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace rux::test {

class FolderWitness {
 public:
  /// Takes note of `folder` (an existing folder), sets the attribute
  /// "user.rux-test" on it where its file system keeps such attributes, and
  /// starts a shell working in it that waits for a file name.
  explicit FolderWitness(const std::filesystem::path& folder);
  /// Ends the shell when it still waits.
  ~FolderWitness();
  FolderWitness(const FolderWitness&) = delete;
  FolderWitness& operator=(const FolderWitness&) = delete;

  /// Whether the path names the same folder as before (device and inode).
  bool same_folder() const;
  /// Whether the file system keeps extended attributes (else the attribute
  /// tells nothing).
  bool keeps_attributes() const { return attributes_; }
  /// Whether the attribute set on the folder is still there, unchanged.
  bool attribute_kept() const;
  /// What the shell working in the folder reads of `file` (a path relative
  /// to its working folder): the file's content, or "" when it finds none
  /// (its working folder was removed). Once only; waits up to 30 s.
  std::string read_by_the_program_in_it(const std::string& file);

 private:
  std::filesystem::path folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool attributes_ = false;
  pid_t shell_ = -1;
  int ask_ = -1;        ///< the shell's standard input
  int answer_fd_ = -1;  ///< its standard output
};

}  // namespace rux::test
