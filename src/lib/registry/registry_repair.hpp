#pragma once
// Keeping an installation as it was across a repair until the repair has
// worked. The records of the repaired folder stay in the registry while the
// repair runs (version_manager::prepare_settings_for_fix_tarvik_installation);
// the repair's own record replaces them when it is written, and a snapshot
// taken before lets a front end give that record the old one's place and
// id, or put the records and the activation scripts back when the repair
// fails. The Python environment is kept aside meanwhile
// (KeptPythonEnvironment). Log target "rux::version_manager".

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/fs/fs_io.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/settings/settings.hpp"

namespace rux::version_manager {

/// An activation script as it was before a repair: a file's bytes and
/// permission bits, or a symbolic link's target.
struct KeptScript {
  std::string path;
  std::string contents;
  mode_t mode = 0644;
  std::optional<std::string> link_target;
};

/// The script at `path` as it is now; none when nothing is there, or it is
/// neither a file nor a link, or a file that cannot be read or is larger
/// than 1 MiB (warned).
std::optional<KeptScript> keep_activation_script(const std::string& path);

/// Writes a kept script back unless it is there as it was (a file with its
/// bytes and mode, a link as a link), in the script's folder by the file
/// layer (lib/fs/tree.hpp): a kept file replaces whatever file or link is
/// there (never written through a link, its mode set on the new file); a
/// kept link replaces the file written in its place (a script), and a
/// folder there is left alone. Never throws: a failure is logged as a
/// warning.
void put_activation_script_back(const KeptScript& kept);

/// The default registry before a repair: its records in order, its
/// selection, and the activation scripts a repair may write over
/// (version_manager::activation_script_paths of each record, those that are
/// there).
struct RegistrySnapshot {
  std::vector<TarvikInstallation> records;
  std::string selected;
  std::vector<KeptScript> scripts;
  std::vector<std::string> missing_scripts;  ///< those of the names that were not there
};

/// The default registry and the records' activation scripts as they are now;
/// empty when the registry cannot be read (a script that cannot be read, or
/// is larger than 1 MiB, is left out).
RegistrySnapshot snapshot_registry();

/// After a repair of the folder `path`, puts the installation back where it
/// was in the default registry: a successful repair's new record (one of
/// that path whose id the snapshot does not know, as the installation's
/// registry write adds it) takes the place and the id of the first record of
/// the path, and the other records of the path go; the selection comes back
/// when its record is there again. The activation scripts of the old records
/// that the new record does not use are removed.
/// A failed repair puts the records of the path back as they were (unless
/// one of that path was recorded anew meanwhile: then it and its scripts
/// stay in force) and their activation scripts as they were (a file with its
/// bytes and mode, a link as a link), so the registry and the disk are as
/// before the repair. A registry that needs no change is not written.
/// Never throws: a registry that cannot be read, locked or written, or a
/// script that cannot be written, is only logged as a warning.
void keep_registry_place(const RegistrySnapshot& before, const std::string& path, bool repaired);

/// The Python environment folder the repair with these settings builds
/// (get_version_paths for its version); none when it cannot be told.
std::optional<std::filesystem::path> repaired_python_environment(const Settings& settings);

/// Before a repair with these settings touches anything: throws when the
/// constraints file of its version could not take its place in the tools
/// folder (check_constraints_file, online). A version whose paths cannot be
/// told is left to the repair itself.
void check_repaired_constraints_file(const Settings& settings);

/// The Python environment of an installation under repair, moved aside
/// (renamed to ".{name}.rux-kept-repair-{pid}-XXXXXX" beside it, or
/// ".{name}.rux-kept-installation-{pid}-XXXXXX" for an installation: the
/// name tells which kind of run kept it; locked while this value lives) so
/// that the repair builds a new one in its place, and put back when the
/// repair fails. Made, it first puts back what a repair or an installation
/// killed part way (kill -9) left aside (its process gone and its lock free;
/// kept_by_ended_runs, those of earlier releases' names too) in place of
/// that run's unfinished environment, with a line that names the kind of
/// run (an earlier release's name tells none): one that an installation
/// has built anew since was removed then (remove_environments_kept_by_killed_runs),
/// so a kept copy only ever comes back over the environment its own repair
/// was building. Safe to call
/// from several threads (an interruption's clean-up and the repair's own);
/// the first of put_back and drop decides, later calls do nothing.
/// An environment that does not carry its mark is moved aside under a name of its own
/// (move_unbuilt_environment_aside) and kept there whatever the outcome:
/// put back when the repair fails, left there (not removed) when it works.
/// Never throws: failures are logged as warnings (a folder that cannot be
/// moved aside is left where it is, and the repair rebuilds it as before).
/// An installation of a version keeps the environment that is there aside
/// the same way (For::installation), until the version's steps have worked.
class KeptPythonEnvironment {
 public:
  /// Who keeps it aside: the lines name the repair or the installation.
  enum class For { repair, installation };
  explicit KeptPythonEnvironment(std::optional<std::filesystem::path> environment, For keeper = For::repair);
  /// put_back, unless put_back or drop came first.
  ~KeptPythonEnvironment();
  KeptPythonEnvironment(const KeptPythonEnvironment&) = delete;
  KeptPythonEnvironment& operator=(const KeptPythonEnvironment&) = delete;

  /// The failed repair: what it built in the environment's place goes, and
  /// the old environment is renamed back.
  void put_back() noexcept;
  /// The repair worked: the old environment is removed (one rux did not
  /// build stays where it was moved aside).
  void drop() noexcept;
  /// Where the old environment is kept; none when nothing was moved aside.
  std::optional<std::filesystem::path> aside() const;
  /// The line that says where an environment that did not carry its mark
  /// went and why (move_unbuilt_environment_aside), which stays there after
  /// the repair worked; none when no such environment was moved aside.
  std::optional<std::string> moved_aside_text() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path environment_;
  std::filesystem::path base_;  ///< python_environments_folder of it
  std::optional<std::filesystem::path> aside_;
  std::optional<std::filesystem::path> link_target_;  ///< a link at the environment's place
  UniqueFd lock_;
  bool unbuilt_ = false;      ///< aside_ holds an environment without its mark
  std::string unbuilt_text_;  ///< the line that said where it went
  bool settled_ = false;
  For keeper_ = For::repair;
};

}  // namespace rux::version_manager
