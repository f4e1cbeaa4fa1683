#pragma once
// The Python virtual environment of one framework version: choosing the
// machine's interpreter, creating the environment with its `venv` module,
// obtaining the pip constraints file for the framework's major.minor version
// and running pip once per requirement file, online against the maker's
// package index (plus an optional mirror) or offline against the wheel folder
// of an unpacked offline archive.
//
// Process-wide changes (kept for the rest of the process, so every child
// started later inherits them): VIRTUAL_ENV is set to the environment before
// each pip run, and PIP_USER holding exactly "yes" becomes "no".
//
// Blocking; every outside program runs through the command executor. Log
// target "rux::python_utils".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/settings/settings.hpp"
#include "lib/framework/version_paths.hpp"

namespace rux {

/// Builds the environment of one version (see the file comment), the
/// constraints file (step 4) and the requirement files (step 3) settled
/// before the environment's folder is touched:
/// 1. with `reinstall`, removes an existing environment folder (a failure is
///    only a warning), then creates the folder and marks it as one rux built
///    (files::Made::environment). Only an environment rux built, or an empty
///    folder, is removed or built into: a link at its place is removed as a
///    link, a folder without its mark is moved aside
///    (move_unbuilt_environment_aside), anything else is kept and the step
///    fails with "failed
///    to ensure venv path: {} is not a Python environment rux built: it is
///    kept as it is; remove it by hand to have it built anew". A link on the
///    way below python_environments_folder fails it with "failed to ensure
///    venv path: {}: {} is a symbolic link" (files::LinkError's text);
/// 2. creates the environment with detect_default_python's interpreter;
/// 3. installs "requirements.core.txt" and then, in the given order, each
///    feature's "requirements.{feature}.txt" that exists (a missing one is a
///    warning), all from the framework's "tools/requirements"; offline, one
///    that is a link (or lies behind one) is skipped with the warning
///    "Skipping the requirements file {} of the offline archive: {}";
/// 4. with the constraints file "vesktarvik.constraints.v{major}.{minor}.txt"
///    of the checkout's version (or of `version` when that cannot be read),
///    copied from the offline folder (never through a link: one there fails
///    the copy) or downloaded into `tools_folder` (download_constraints_file).
///    The file is added where none is; one there is replaced only inside a
///    folder rux made (files::inside_made_folder) or when it is the very
///    file rux placed there with the bytes it placed (the sealed record
///    beside it, files::is_made_file), never written through. A file rux
///    places gets that record (files::record_made_file). Any other file
///    stays as it is: it is used when it holds exactly the
///    bytes of the archive's (or the downloaded) file, else the step fails
///    before anything is written with ConstraintsKept, the catalogue's
///    "environment.constraints_file_kept.offline" (online ".download"; for a
///    file rux placed whose bytes were changed since,
///    "environment.constraints_file_changed.*", files::made_file_state), as
///    download_constraints_file says: the file, why it stays and what to do.
///    When the download fails, an older copy already there that rux may
///    replace is used with the warning "Using the constraints file
///    downloaded earlier: {}"; one elsewhere, which may be anyone's, is not
///    ("Not using {} as the constraints file: {} carries no mark of rux's, so
///    the file cannot be told for one rux downloaded"), and pip runs without
///    constraints.
/// Throws rux::Error: "failed to ensure venv path: {}", "failed to create
/// venv: {}", "failed to install requirements from file {} of VESK-TARVIK
/// {version}: {}" (the file as the framework names it,
/// "tools/requirements/requirements.core.txt"), "Failed to copy constraints
/// file: {} error: {}", ConstraintsKept, "Failed to detect
/// Python version: {}", "No compatible wheel directory found for Python {}.
/// ...".
void install_python_env(const VersionPaths& paths, const std::string& version,
                        const std::filesystem::path& tools_folder, const std::vector<std::string>& features,
                        const std::optional<std::filesystem::path>& offline_folder,
                        const std::optional<std::string>& pypi_mirror, bool reinstall);

/// The folder that holds the environments of every version,
/// "{tools}/{python_env_folder_name}" for the environment
/// "{tools}/{python_env_folder_name}/{version}/venv": the base of the link
/// rule (lib/fs/tree.hpp) for the environment's folder, so a link at
/// "{version}" or at "venv" is never followed. "." when the environment's
/// path has no such folder.
std::filesystem::path python_environments_folder(const std::filesystem::path& venv_folder);

/// "python3" when it is a working Python 3, else "python" when that is,
/// else "python3" with a warning.
std::string detect_default_python();

/// Whether the command reports a Python 3 version that is not a store stub
/// and runs "import sys; sys.exit(0)" with status 0.
bool is_python3(const std::string& command);

/// The interpreter's version as "major.minor". Throws rux::Error: "Failed to
/// execute Python version check: {}", "Failed to get Python version: {}",
/// "Could not parse Python version from: {}".
std::string detect_python_version(const std::string& interpreter);

/// Runs `interpreter -m venv --without-pip folder`, then the environment's
/// own `bin/python3 -m ensurepip --upgrade --default-pip` (what venv itself
/// runs, whose output venv keeps to itself: a full disk would be told only
/// by an exit status); their standard output on success. Throws rux::Error
/// with the start error or what the program that failed said of it: its
/// error output, without Python's traceback of its own exception when the
/// program said why before it (pip's "ERROR: … No space left on device");
/// the whole output goes to the log.
std::string create_python_venv(const std::string& folder, const std::string& interpreter);

/// The wheel folder of an offline archive for the Python version
/// ("wheels_py311", then "wheels_py3_11", then the legacy "wheels"), or none
/// (with warnings listing the "wheels_*" folders present).
std::optional<std::filesystem::path> find_wheel_directory(const std::filesystem::path& archive_folder,
                                                          const std::string& python_version);

/// Runs the environment's pip on one requirement file: offline with
/// --no-index --find-links on the wheel folder, online with the maker's index
/// as --index-url and the mirror as --extra-index-url; with --constraint when
/// a constraints file is given. Throws rux::IoError: the start error, or
/// pip's error output when it fails.
void pip_install_requirements(const std::filesystem::path& venv_folder, const std::filesystem::path& requirements,
                              const std::optional<std::filesystem::path>& constraints,
                              const std::optional<std::filesystem::path>& wheel_folder,
                              const std::optional<std::string>& mirror);

/// "vesktarvik.constraints.{version up to its second dot}.txt".
std::string constraints_file_name(const std::string& constraints_version);

/// The kind rux records the constraints file it placed as
/// (files::record_made_file; the record's name is files::made_file_record_name
/// of the file's), as files::is_made_file asks it.
std::string_view constraints_record_kind();

/// The constraints file could not take its place: an entry of that name
/// that rux may not replace (in a tools folder that carries no mark of
/// rux's, and no file rux placed, or one it placed whose bytes were changed
/// since) holds other bytes (or is no regular file).
/// It stays as it is; the text names it and says what to do.
class ConstraintsKept : public Error {
 public:
  using Error::Error;
};

/// The constraints file in `tools_folder`, downloaded from the maker's server
/// unless a copy younger than one day (or dated in the future) is there that
/// rux may replace: inside a folder rux made (files::inside_made_folder), or
/// the very file rux placed with its bytes (files::is_made_file). The
/// download is written beside its place and renamed in only once whole, and
/// recorded as rux's (files::record_made_file). A new file is added; one
/// there is replaced only when rux may replace it: any other stays as it is,
/// and is used when it holds exactly the downloaded bytes, else
/// ConstraintsKept (the catalogue's
/// "environment.constraints_file_kept.download", or
/// "environment.constraints_file_changed.download" for a file rux placed
/// whose bytes were changed since: the file, why it stays and what to do)
/// is thrown and logged. Throws rux::Error: "Failed to download
/// constraints file: {}", or the folder's creation error. Logs what it did:
/// skipped the download of a recent file, found the downloaded bytes there
/// already, or downloaded the file.
std::filesystem::path download_constraints_file(const std::filesystem::path& tools_folder,
                                                const std::string& constraints_version);

/// Whether the constraints file of `constraints_version` (the version name
/// before the checkout is there) could take its place in `tools_folder`, told
/// before anything of an installation is made or touched (the clone, the
/// environment) and writing nothing there: nothing at its place, or a file
/// rux may replace (as install_python_env says), is fine; any other entry
/// must hold the bytes that would be written, offline those of the archive's
/// file in `offline_folder` (one it lacks refuses nothing yet), online those
/// of a download into a temporary folder of the run's own (a download that
/// fails refuses nothing). Throws (and logs) what the step itself would:
/// ConstraintsKept, offline "environment.constraints_file_kept.offline",
/// online "environment.constraints_file_kept.download" (".constraints_file_changed."
/// for a file rux placed whose bytes were changed since).
void check_constraints_file(const std::filesystem::path& tools_folder, const std::string& constraints_version,
                            const std::optional<std::filesystem::path>& offline_folder);

/// The maker's Python package index: the download server's "/pypi/".
std::string maker_package_index_url();

}  // namespace rux
