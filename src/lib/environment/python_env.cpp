#include "lib/environment/python_env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "lib/system/command_executor.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/network/download.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/outside_content.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/shell_quote.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/temp_folder.hpp"
#include "lib/environment/kept_environments.hpp"
#include "lib/base/version_utils.hpp"
#include "lib/framework/tarvik_directory.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPythonEnvLog = "rux::python_utils";

/// The path as text; a path that is not UTF-8 is refused before anything runs.
std::string utf8_path(const fs::path& path) {
  if (!is_valid_utf8(path.native())) {
    throw Error(fmt::format("Path is not valid UTF-8: {}", debug_quote(utf8_lossy(path.native()))));
  }
  return path.native();
}

std::vector<std::string> split_whitespace(const std::string& text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = text.find_first_not_of(" \t\n\r\f\v", pos);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t\n\r\f\v", start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

std::string text_or(const std::string& bytes, std::string_view fallback) {
  return is_valid_utf8(bytes) ? bytes : std::string(fallback);
}

std::string list_form(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(names[i]);
  }
  return out + "]";
}

}  // namespace

/// The kind of the record rux writes beside the constraints file it placed
/// (files::record_made_file).
constexpr std::string_view kConstraintsRecordKind = "constraints file";

std::string_view constraints_record_kind() { return kConstraintsRecordKind; }

fs::path python_environments_folder(const fs::path& venv_folder) {
  fs::path folder = venv_folder.parent_path().parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::string maker_package_index_url() { return endpoints().download_server_url + "/pypi/"; }

std::string constraints_file_name(const std::string& constraints_version) {
  return fmt::format("vesktarvik.constraints.{}.txt", remove_after_second_dot(constraints_version));
}

bool is_python3(const std::string& command) {
  ProcessOutput output;
  try {
    output = execute_command(command, {"--version"});
  } catch (const Error&) {
    return false;
  }
  std::string out = utf8_lossy(output.out);
  std::string text = out.find("Python") != std::string::npos ? out : utf8_lossy(output.err);
  std::vector<std::string> words = split_whitespace(text);
  if (words.size() < 2) return false;
  if (words[1].substr(0, words[1].find('.')) != "3") return false;
  if (text.find("Microsoft Store") != std::string::npos) {
    log::debug(kPythonEnvLog, "{} appears to be a Microsoft Store stub, skipping", command);
    return false;
  }
  try {
    return execute_command(command, {"-c", "import sys; sys.exit(0)"}).status.success();
  } catch (const Error&) {
    return false;
  }
}

std::string detect_default_python() {
  if (is_python3("python3")) {
    log::info(kPythonEnvLog, "Found python3");
    return "python3";
  }
  if (is_python3("python")) {
    log::info(kPythonEnvLog, "Found python (verified 3.x)");
    return "python";
  }
  log::warn(kPythonEnvLog, "No working Python 3 found, falling back to \"python3\"");
  return "python3";
}

std::string detect_python_version(const std::string& interpreter) {
  ProcessOutput output;
  try {
    output = execute_command(interpreter, {"--version"});
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to execute Python version check: {}", e.what()));
  }
  if (!output.status.success()) throw Error(fmt::format("Failed to get Python version: {}", utf8_lossy(output.err)));
  std::string out = utf8_lossy(output.out);
  std::vector<std::string> words = split_whitespace(out);
  if (words.size() >= 2) {
    const std::string& version = words[1];
    std::size_t first = version.find('.');
    if (first != std::string::npos) {
      std::size_t second = version.find('.', first + 1);
      return version.substr(0, first) + "." + version.substr(first + 1, second == std::string::npos ? second : second - first - 1);
    }
  }
  throw Error(fmt::format("Could not parse Python version from: {}", out));
}

namespace {

/// What a Python program said of its failure: its error output, without
/// the traceback Python prints of the program's own exception when the
/// program said why before it (ensurepip's traceback of the exit status of
/// the pip it ran, after pip's "ERROR: … No space left on device"). Trailing
/// white space goes.
std::string failure_words(const std::string& err) {
  std::string text = utf8_lossy(err);
  const std::size_t traceback = text.find("Traceback (most recent call last):");
  if (traceback != std::string::npos && text.find_first_not_of(" \t\r\n") < traceback) text.erase(traceback);
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

/// Runs one program of the environment's creation; its standard output, or
/// rux::Error with the start error or what it said of its failure
/// (failure_words; its whole output goes to the log).
std::string run_venv_program(const std::string& program, const std::vector<std::string>& args) {
  ProcessOutput output;
  try {
    output = execute_command(program, args);
  } catch (const Error& e) {
    throw Error(e.what());
  }
  if (output.status.success()) return text_or(output.out, "Success (non-UTF8 output)");
  log::debug(kPythonEnvLog, "Failed to create Python virtual environment. stderr: {} \n stdout: {}",
             text_or(output.err, "Error (non-UTF8 output)"), text_or(output.out, "Error (non-UTF8 output)"));
  throw Error(failure_words(output.err));
}

}  // namespace

std::string create_python_venv(const std::string& folder, const std::string& interpreter) {
  log::info(kPythonEnvLog, "Creating Python virtual environment at: {}", folder);
  log::debug(kPythonEnvLog, "Using Python executable: {}", interpreter);
  // The environment without pip, then pip by the environment's own
  // interpreter as venv itself installs it: venv keeps what ensurepip says
  // to itself and tells only its exit status, so the cause (a full disk)
  // would be lost.
  std::string out = run_venv_program(interpreter, {"-m", "venv", "--without-pip", folder});
  out += run_venv_program((fs::path(folder) / "bin" / "python3").native(),
                          {"-m", "ensurepip", "--upgrade", "--default-pip"});
  return out;
}

std::optional<fs::path> find_wheel_directory(const fs::path& archive_folder, const std::string& python_version) {
  std::error_code ec;
  for (const std::string& name : {"wheels_py" + replace_all(python_version, ".", ""),
                                  "wheels_py" + replace_all(python_version, ".", "_")}) {
    fs::path candidate = archive_folder / name;
    log::debug(kPythonEnvLog, "Looking for wheels in: {}", utf8_lossy(candidate.native()));
    if (fs::exists(candidate, ec)) {
      log::info(kPythonEnvLog, "Found Python {}-specific wheel directory: {}", python_version,
                utf8_lossy(candidate.native()));
      return candidate;
    }
  }
  fs::path legacy = archive_folder / "wheels";
  if (fs::exists(legacy, ec)) {
    log::warn(kPythonEnvLog, "Using legacy wheel directory (may not be compatible): {}", utf8_lossy(legacy.native()));
    return legacy;
  }
  std::vector<std::string> available;
  fs::directory_iterator it(archive_folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    if (name.starts_with("wheels_")) available.push_back(std::move(name));
  }
  if (!available.empty()) {
    log::warn(kPythonEnvLog, "Available wheel directories: {}", list_form(available));
    log::warn(kPythonEnvLog,
              "Could not find wheels for Python {}, you might need to rebuild the offline archive with this Python "
              "version",
              python_version);
  }
  return std::nullopt;
}

void pip_install_requirements(const fs::path& venv_folder, const fs::path& requirements,
                              const std::optional<fs::path>& constraints, const std::optional<fs::path>& wheel_folder,
                              const std::optional<std::string>& mirror) {
  const std::string venv = venv_folder.native();
  const fs::path interpreter = venv_folder / "bin" / "python3";
  set_process_env("VIRTUAL_ENV", venv);
  if (get_process_env("PIP_USER") == std::optional<std::string>("yes")) {
    log::debug(kPythonEnvLog,
               "Found PIP_USER=\"yes\" in the environment. Disabling PIP_USER in this shell to install packages into a "
               "virtual environment.");
    set_process_env("PIP_USER", "no");
  }
  std::string command =
      fmt::format("{} -m pip install -r {} --upgrade", shell_quote(interpreter.native()), shell_quote(requirements.native()));
  if (constraints) command += " --constraint " + shell_quote(constraints->native());
  if (wheel_folder) {
    command += " --no-index --find-links " + shell_quote(wheel_folder->native());
  } else {
    command += " --prefer-binary --index-url " + shell_quote(maker_package_index_url());
    if (mirror) command += " --extra-index-url " + shell_quote(*mirror);
  }
  ProcessOutput output = execute_command_direct_with_env("bash", {"-c", command}, {{"VIRTUAL_ENV", venv}});
  if (!output.status.success()) throw IoError(utf8_lossy(output.err));
  log::trace(kPythonEnvLog, "pip install output: {}", utf8_lossy(output.out));
}

namespace {

/// The regular file of the offline archive at `source`; throws what the
/// copy would (a link, another kind of file, a missing one).
void check_archive_file(const fs::path& source) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) throw IoError::from_errno(utf8_lossy(source.native()));
  if (S_ISLNK(info.st_mode)) {
    throw files::LinkError(fmt::format("{0}: {0} is a symbolic link", utf8_lossy(source.native())),
                           std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if (!S_ISREG(info.st_mode)) throw IoError(fmt::format("{} is not a regular file", utf8_lossy(source.native())));
}


/// What stands at the constraints file's place in the tools folder, and
/// whether rux may replace it: a file or link inside a folder rux made and
/// marked (files::inside_made_folder), as for the offline archive's other
/// content and the tool downloads, or, in any folder, the very file rux
/// placed there with the bytes it placed (files::is_made_file). `changed`:
/// a file rux placed there whose bytes someone changed since (kept as the
/// user's file, and told so).
struct ConstraintsPlace {
  files::Kind kind = files::Kind::missing;
  bool replaceable = false;
  bool changed = false;
};

ConstraintsPlace constraints_place(const fs::path& tools_folder, const std::string& name) {
  ConstraintsPlace place;
  try {
    place.kind = files::kind_of(tools_folder, name);
  } catch (const IoError&) {
    // The tools folder cannot be opened: the copy or the download reports it.
    return place;
  }
  place.replaceable = (place.kind == files::Kind::file || place.kind == files::Kind::link) &&
                      files::inside_made_folder(tools_folder, fs::path());
  if (!place.replaceable && place.kind == files::Kind::file) {
    const files::MadeFile made = files::made_file_state(tools_folder, name, kConstraintsRecordKind);
    place.replaceable = made == files::MadeFile::made;
    place.changed = made == files::MadeFile::changed;
  }
  return place;
}

/// Records the constraints file rux has just placed as its own, so that a
/// later run may replace it in any folder. A record that cannot be written
/// leaves the file in use, one that a later run keeps as it keeps a file of
/// the user's: a warning says so.
void record_placed_constraints(const fs::path& tools_folder, const std::string& name) {
  try {
    files::record_made_file(tools_folder, name, kConstraintsRecordKind);
  } catch (const Error& e) {
    log::warn(kPythonEnvLog, "Cannot record {} as the constraints file rux placed: {}",
              utf8_lossy((tools_folder / name).native()), e.what());
  }
}

/// Where the bytes the constraints file's place should hold come from.
enum class ConstraintsFrom { download, offline_archive };

/// Why the entry at the constraints file's place stays and the step ends:
/// it does not hold the bytes rux would place, and either rux placed it and
/// its bytes were changed since (`place.changed`), or no record of rux's
/// names it and the tools folder carries no mark of rux's.
ConstraintsKept kept_constraints(const fs::path& target, const fs::path& tools_folder, ConstraintsFrom from,
                                 const ConstraintsPlace& place) {
  const bool offline = from == ConstraintsFrom::offline_archive;
  const char* key = place.changed ? (offline ? "environment.constraints_file_changed.offline"
                                             : "environment.constraints_file_changed.download")
                                  : (offline ? "environment.constraints_file_kept.offline"
                                             : "environment.constraints_file_kept.download");
  return ConstraintsKept(messages::lookup_message(
      key, {{"path", utf8_lossy(target.native())}, {"folder", utf8_lossy(tools_folder.native())}}));
}

}  // namespace

fs::path download_constraints_file(const fs::path& tools_folder, const std::string& constraints_version) {
  const std::string name = constraints_file_name(constraints_version);
  const fs::path target = tools_folder / name;
  const std::string url = endpoints().download_server_url + "/dl/vesk-tarvik/" + name;

  std::error_code ec;
  const ConstraintsPlace place = constraints_place(tools_folder, name);
  // Only a file rux may replace is taken for one it downloaded recently;
  // any other is compared with the download.
  if (place.replaceable && place.kind == files::Kind::file) {
    auto modified = fs::last_write_time(target, ec);
    if (!ec) {
      auto now = fs::file_time_type::clock::now();
      bool recent = modified > now ||
                    std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() <= 86399;
      if (recent) {
        log::info(kPythonEnvLog, "Skipping the download of {} because it was downloaded recently.",
                  utf8_lossy(target.native()));
        return target;
      }
    }
  }
  try {
    made_by_run::make_folders(target.parent_path());
  } catch (const IoError& e) {
    throw Error(e.what());
  }
  log::info(kPythonEnvLog, "Downloading constraints file from {}", url);
  WholeDownload placed = WholeDownload::placed;
  try {
    // Written beside its place and renamed in only once whole; over what is
    // there only where rux may replace it.
    placed = download_file_whole(url, tools_folder.native(), std::nullopt,
                                 place.replaceable ? DownloadReplace::anything : DownloadReplace::nothing);
  } catch (const DownloadNotPlaced&) {
    ConstraintsKept kept = kept_constraints(target, tools_folder, ConstraintsFrom::download, place);
    log::error(kPythonEnvLog, "{}", kept.what());
    throw kept;
  } catch (const Error& e) {
    std::string text = fmt::format("Failed to download constraints file: {}", e.what());
    log::error(kPythonEnvLog, "{}", text);
    throw Error(text);
  }
  if (placed == WholeDownload::same_there) {
    log::info(kPythonEnvLog, "The constraints file {} holds the downloaded bytes already and is used as it is",
              utf8_lossy(target.native()));
  } else {
    record_placed_constraints(tools_folder, name);
    if (place.kind == files::Kind::missing) made_by_run::note(made_by_run::What::constraints, target);
    log::info(kPythonEnvLog, "Downloaded constraints file to {}", utf8_lossy(target.native()));
  }
  return target;
}

void check_constraints_file(const fs::path& tools_folder, const std::string& constraints_version,
                            const std::optional<fs::path>& offline_folder) {
  const std::string name = constraints_file_name(constraints_version);
  const fs::path target = tools_folder / name;
  const ConstraintsPlace place = constraints_place(tools_folder, name);
  if (place.kind == files::Kind::missing || place.replaceable) return;
  if (offline_folder) {
    const fs::path source = *offline_folder / name;
    try {
      check_archive_file(source);
    } catch (const Error& e) {
      // The copy itself tells (the checkout's version may name another file).
      log::debug(kPythonEnvLog, "The offline archive's constraints file cannot be compared yet: {}", e.what());
      return;
    }
    if (files::same_file_contents(source, target)) return;
    ConstraintsKept kept = kept_constraints(target, tools_folder, ConstraintsFrom::offline_archive, place);
    log::error(kPythonEnvLog, "{}", kept.what());
    throw kept;
  }
  // What the download would bring, fetched into a folder of the run's own:
  // a download that fails refuses nothing (the step itself then goes on
  // without it).
  std::optional<TempFolder> fetched;
  try {
    fetched.emplace("rux-constraints-");
    download_file_whole(endpoints().download_server_url + "/dl/vesk-tarvik/" + name, fetched->path().native(),
                        std::nullopt, DownloadReplace::nothing);
  } catch (const Error& e) {
    log::debug(kPythonEnvLog, "The constraints file cannot be compared before the installation: {}", e.what());
    return;
  }
  if (files::same_file_contents(fetched->path() / name, target)) return;
  ConstraintsKept kept = kept_constraints(target, tools_folder, ConstraintsFrom::download, place);
  log::error(kPythonEnvLog, "{}", kept.what());
  throw kept;
}

namespace {

/// The error line and the error of a failed step: "{what}: {cause}".
[[noreturn]] void step_failed(std::string_view what, const Error& cause) {
  // A program that an interruption ended did not fail: the interruption
  // ends the run, and no failure line follows it.
  interrupt::hold_if_interrupted();
  std::string text = fmt::format("{}: {}", what, cause.what());
  log::error(kPythonEnvLog, "{}", text);
  throw Error(text);
}

/// Moves the folder at the environment's place, one rux did not build,
/// aside (rux::move_unbuilt_environment_aside); a failure ends
/// the step and leaves it where it is.
void move_unbuilt_environment_aside(const fs::path& base, const fs::path& place, const std::string& venv) {
  try {
    rux::move_unbuilt_environment_aside(base, place);
  } catch (const Error& e) {
    step_failed("failed to ensure venv path",
                Error(messages::lookup_message("environment.cannot_move_aside",
                                               {{"path", venv},
                                                {"reason", files::not_made_reason(base, place, files::Made::environment)},
                                                {"error", e.what()}})));
  }
}

/// Removes an existing environment when asked to reinstall (a failure only
/// warns), then makes sure its folder exists, marked as one rux built. Only
/// an environment rux built (or an empty folder) is removed or used: a link
/// at its place goes as a link (a reinstall) or fails the step; a folder rux
/// did not build is moved aside (move_unbuilt_environment_aside) and the
/// environment built anew in its place. A link on the way below the
/// environments' folder fails the step.
void prepare_venv_folder(const fs::path& venv_folder, const std::string& venv, bool reinstall) {
  const fs::path place = fs::absolute(venv_folder);
  const fs::path base = python_environments_folder(place);
  constexpr files::Made kMade = files::Made::environment;
  files::Kind kind = files::Kind::missing;
  try {
    kind = files::kind_of(base, place);
  } catch (const Error& e) {
    step_failed("failed to ensure venv path", e);
  }
  const bool ours = kind == files::Kind::folder && files::is_made_or_empty(base, place, kMade);
  auto refuse = [&] {
    step_failed("failed to ensure venv path",
                Error(messages::lookup_message("environment.not_an_environment_kept", {{"path", venv}})));
  };
  if (kind == files::Kind::folder && !ours) {
    move_unbuilt_environment_aside(base, place, venv);
  } else if (kind != files::Kind::missing && reinstall) {
    log::debug(kPythonEnvLog, "venv already exists, removing it");
    std::optional<files::Removal> removal;
    try {
      removal = files::remove_made_folder(base, place, kMade, messages::lookup_message("environment.the_python_environment"));
    } catch (const Error& e) {
      log::warn(kPythonEnvLog, "failed to remove venv: {}, trying to proceed nonetheless", e.what());
    }
    if (removal == files::Removal::kept) refuse();
    if (removal) log::debug(kPythonEnvLog, "venv removed");
  } else if (kind != files::Kind::missing && !ours) {
    // Without a rebuild the environment there is used: only one rux built.
    if (kind == files::Kind::link) {
      step_failed("failed to ensure venv path",
                  Error(messages::lookup_message("environment.is_symbolic_link", {{"path", venv}})));
    }
    refuse();
  }
  // The environment is built anew: what a killed repair kept aside of the
  // one before is outdated.
  remove_environments_kept_by_killed_runs(venv_folder);
  try {
    ensure_path(base.string());
    // The version's folder between them, told as it is made.
    if (place.parent_path() != base && files::make_folder(base, place.parent_path()))
      made_by_run::note_folder(place.parent_path(), place);
    files::make_folders(base, place);
    files::mark_made(base, place, kMade);
    made_by_run::note(made_by_run::What::environment, place);
  } catch (const Error& e) {
    step_failed("failed to ensure venv path", e);
  }
  log::debug(kPythonEnvLog, "venv path ensured: {}", venv);
}

/// The core requirements file, then the file of each feature that has one;
/// each file once (the "core" feature's file is the core file).
std::vector<fs::path> requirement_files(const fs::path& tarvik_folder, const std::vector<std::string>& features,
                                        bool offline) {
  const fs::path requirements_folder = tarvik_folder / "tools" / "requirements";
  std::vector<fs::path> files{requirements_folder / "requirements.core.txt"};
  for (const auto& feature : features) {
    fs::path file = requirements_folder / fmt::format("requirements.{}.txt", feature);
    if (std::find(files.begin(), files.end(), file) != files.end()) continue;
    std::error_code ec;
    if (fs::exists(file, ec)) {
      files.push_back(std::move(file));
    } else {
      log::warn(kPythonEnvLog, "requirements file not found: {}", utf8_lossy(file.native()));
    }
  }
  if (offline) {
    // The framework folder came from the archive: pip reads none of its
    // requirement files through a link (which could lead anywhere).
    std::erase_if(files, [&](const fs::path& file) {
      std::string why;
      try {
        if (files::kind_of(tarvik_folder, file) != files::Kind::link) return false;
        why = "it is a symbolic link";
      } catch (const files::LinkError& e) {
        why = e.what();
      } catch (const Error&) {
        return false;
      }
      log::warn(kPythonEnvLog, "Skipping the requirements file {} of the offline archive: {}",
                utf8_lossy(file.native()), why);
      return true;
    });
  }
  return files;
}

/// "v{major}.{minor}" of the framework's CMake version, else `version`.
std::string constraints_version_of(const std::string& framework, const std::string& version) {
  try {
    auto [major, minor] = parse_cmake_version(framework);
    return fmt::format("v{}.{}", major, minor);
  } catch (const Error& e) {
    log::warn(kPythonEnvLog, "Failed to parse CMake version: {}", e.what());
    return version;
  }
}

/// The constraints file: copied from the offline folder, else downloaded,
/// else one downloaded earlier; none when neither can be had online. A new
/// file is added; one there is replaced only where rux may replace it
/// (constraints_place), else it is used only when it holds the bytes that
/// would be written, and the step fails before anything is written.
std::optional<fs::path> find_constraints(const fs::path& tools_folder, const std::string& constraints_version,
                                         const std::optional<fs::path>& offline_folder) {
  const std::string name = constraints_file_name(constraints_version);
  const fs::path target = tools_folder / name;
  if (offline_folder) {
    const fs::path source = *offline_folder / name;
    // Never read through a link of the archive, never written through a
    // link in the tools folder.
    try {
      check_archive_file(source);
      const ConstraintsPlace place = constraints_place(tools_folder, name);
      if (place.kind == files::Kind::missing || place.replaceable) {
        interrupt::hold_if_interrupted();  // no copy begins once an interruption has
        files::copy_file(source, tools_folder, name, 0644,
                         place.replaceable ? files::Overwrite::as_rename : files::Overwrite::never);
        record_placed_constraints(tools_folder, name);
        if (place.kind == files::Kind::missing) made_by_run::note(made_by_run::What::constraints, target);
      } else if (!files::same_file_contents(source, target)) {
        throw kept_constraints(target, tools_folder, ConstraintsFrom::offline_archive, place);
      }
    } catch (const ConstraintsKept&) {
      throw;  // nothing was copied: the text says what to do
    } catch (const Error& e) {
      throw Error(fmt::format("Failed to copy constraints file: {} error: {}", utf8_lossy(source.native()), e.what()));
    }
    return target;
  }
  try {
    // Its own lines say what happened: skipped as recent, the same bytes there, or downloaded.
    return download_constraints_file(tools_folder, constraints_version);
  } catch (const ConstraintsKept&) {
    throw;
  } catch (const Error&) {
    log::warn(kPythonEnvLog, "Failed to download constraints file: {}", "Failed to download constraints file");
  }
  // Only a file where rux may replace it is one rux can take for its own
  // earlier download; another may be anyone's.
  const ConstraintsPlace place = constraints_place(tools_folder, name);
  if (place.kind == files::Kind::file && place.replaceable) {
    log::warn(kPythonEnvLog, "Using the constraints file downloaded earlier: {}", utf8_lossy(target.native()));
    return target;
  }
  if (place.kind != files::Kind::missing) {
    log::warn(kPythonEnvLog,
              "Not using {} as the constraints file: {} carries no mark of rux's, so the file cannot be told for one "
              "rux downloaded",
              utf8_lossy(target.native()), utf8_lossy(tools_folder.native()));
  }
  log::warn(kPythonEnvLog, "Installing the Python packages without a constraints file");
  return std::nullopt;
}

/// The offline folder's wheel folder for the interpreter's Python version.
fs::path offline_wheel_folder(const fs::path& offline_folder, const std::string& interpreter) {
  std::string python_version;
  try {
    python_version = detect_python_version(interpreter);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to detect Python version: {}", e.what()));
  }
  log::info(kPythonEnvLog, "Detected Python version: {}", python_version);
  auto wheel_folder = find_wheel_directory(offline_folder, python_version);
  if (!wheel_folder) {
    throw Error(fmt::format(
        "No compatible wheel directory found for Python {}. Available wheel directories should be named like "
        "'wheels_py311', 'wheels_py312', etc.",
        python_version));
  }
  return *wheel_folder;
}

}  // namespace

void install_python_env(const VersionPaths& paths, const std::string& version, const fs::path& tools_folder,
                        const std::vector<std::string>& features, const std::optional<fs::path>& offline_folder,
                        const std::optional<std::string>& pypi_mirror, bool reinstall) {
  const std::string venv = utf8_path(paths.python_venv_folder);
  const std::string framework = utf8_path(paths.tarvik_folder);
  utf8_path(tools_folder);
  if (offline_folder) utf8_path(*offline_folder);

  // Each step that writes begins only while no interruption has begun.
  interrupt::hold_if_interrupted();
  // What can refuse the step is settled before the environment is touched.
  const std::vector<fs::path> files = requirement_files(paths.tarvik_folder, features, offline_folder.has_value());
  const std::optional<fs::path> constraints =
      find_constraints(tools_folder, constraints_version_of(framework, version), offline_folder);

  interrupt::hold_if_interrupted();
  prepare_venv_folder(paths.python_venv_folder, venv, reinstall);
  if (!offline_folder) log::debug(kPythonEnvLog, "No offline archive directory provided, skipping copying contents.");
  const std::string interpreter = detect_default_python();
  try {
    create_python_venv(venv, interpreter);
  } catch (const Error& e) {
    step_failed("failed to create venv", e);
  }
  log::debug(kPythonEnvLog, "venv created");

  std::optional<fs::path> wheel_folder;
  if (offline_folder) wheel_folder = offline_wheel_folder(*offline_folder, interpreter);

  for (const auto& file : files) {
    interrupt::hold_if_interrupted();
    try {
      pip_install_requirements(paths.python_venv_folder, file, constraints, wheel_folder, pypi_mirror);
    } catch (const Error& e) {
      // Named as the framework names it: a failed first installation takes
      // the checkout, and the file with it, away again.
      fs::path named = file.lexically_relative(paths.tarvik_folder.lexically_normal());
      if (named.empty() || *named.begin() == "..") named = file.filename();
      step_failed(fmt::format("failed to install requirements from file {} of VESK-TARVIK {}",
                              debug_quote(utf8_lossy(named.native())), version),
                  e);
    }
    log::debug(kPythonEnvLog, "requirements installed: {}", utf8_lossy(file.native()));
  }
  log::info(kPythonEnvLog, "Python environment installed successfully");
}

}  // namespace rux
