#include "lib/tools/installation_checks.hpp"


#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/activation.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/outside_content.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/tree.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/tools/offline_installer.hpp"
#include "lib/tools/recorded_places.hpp"
#include "lib/tools/tool_downloads.hpp"

namespace rux::installation_checks {
namespace fs = std::filesystem;
using messages::lookup_message;

namespace {

constexpr std::string_view kInstallationLog = "rux::installation";

std::string quoted(const fs::path& path) { return debug_quote(utf8_lossy(path.native())); }

/// The path absolute and lexically normal, without a trailing separator.
fs::path normal(const fs::path& path) { return lexical_absolute_path(path); }

}  // namespace

std::optional<std::string> tools_folder_refusal(const fs::path& folder) {
  if (files::is_home_or_above(folder)) {
    return lookup_message("install.tools_folder_home", {{"path", quoted(normal(folder))}});
  }
  if (const auto keys = files::near_key_folder(folder)) {
    return lookup_message("install.tools_folder_key_folder",
                          {{"path", quoted(normal(folder))}, {"key_folder", quoted(keys->key_folder)}});
  }
  return std::nullopt;
}

std::optional<std::string> download_folder_refusal(const fs::path& folder, bool offline) {
  if (offline) return tool_downloads::offline_download_folder_refusal(folder);
  const auto keys = files::near_key_folder(folder);
  if (keys && keys->where == files::KeyFolderPlace::Where::is) {
    return lookup_message("install.download_folder_key_folder",
                          {{"path", quoted(normal(folder))}, {"key_folder", quoted(keys->key_folder)}});
  }
  return std::nullopt;
}

void check_version(const VersionPlan& plan) {
  const VersionPaths& paths = plan.paths;
  if (auto refusal = tools_folder_refusal(paths.tool_install_folder)) throw Error(*refusal);
  if (auto refusal = download_folder_refusal(paths.tool_download_folder, plan.offline)) throw Error(*refusal);
  if (plan.offline) {
    const bool framework_there = paths.using_existing_tarvik || !framework_folder_is_vacant(paths.tarvik_folder);
    if (!framework_there) {
      if (const auto keys = files::near_key_folder(paths.version_folder)) {
        throw Error(lookup_message("install.offline_version_key_folder",
                                   {{"path", debug_quote(paths.version_folder.string())},
                                    {"key_folder", debug_quote(keys->key_folder.string())}}));
      }
    } else if (plan.merges_requirements) {
      // The archive's framework is not copied over one that is there: its
      // merged requirements file is written there, where it may be kept.
      const fs::path requirements = paths.tarvik_folder / "tools" / "requirements";
      try {
        check_merged_requirements_place(requirements, paths.tarvik_folder);
      } catch (const Error& e) {
        throw Error(lookup_message("install.merged_requirements_kept", {{"error", e.what()}}));
      }
    }
  }
  // The constraints file has its own check (check_constraints_file, python_env.hpp), which both front ends call
  // beside this one, before anything is written.
  for (const auto& script :
       activation_script_paths(paths.activation_script_folder.value_or(std::string()), paths.actual_version)) {
    if (auto refusal = activation_script_refusal(script)) throw Error(*refusal);
  }
}

void check_versions(const Settings& settings, bool offline, bool merges_requirements) {
  for (const auto& version : settings.tarvik_versions.value_or(std::vector<std::string>{})) {
    VersionPlan plan;
    try {
      plan.paths = get_version_paths(settings, version);
    } catch (const Error&) {
      continue;  // reported where the version is installed
    }
    plan.offline = offline;
    plan.merges_requirements = merges_requirements;
    check_version(plan);
  }
}

void take_away_leftover_checkout(const VersionPlan& plan, const std::string& version) {
  const VersionPaths& paths = plan.paths;
  if (paths.using_existing_tarvik || framework_folder_is_vacant(paths.tarvik_folder)) return;
  const fs::path framework = normal(paths.tarvik_folder);
  const fs::path base = framework.parent_path();
  if (!is_real_folder(framework)) return;
  constexpr files::Made kCheckout = files::Made::checkout;
  const std::optional<files::Filling> filling = files::checkout_filling(base, framework);
  // What a removal of rux's stopped after its mark went leaves: nothing but an empty `.git`.
  const bool removal_leftover = !filling && files::is_mark_leftover(base, framework, kCheckout);
  if (!filling && !removal_leftover) return;
  const Records records = read_records({plan.registry, registry_file_path(Settings::defaults())});
  if (records.unread) return;
  if (naming(records, framework, false) != nullptr) {
    // A folder a record names is never taken: only the mark a clone whose
    // run is gone left in it (a complete checkout) goes.
    take_away_clone_mark(framework);
    return;
  }
  // Only a folder made for its checkout goes; one that may have been there
  // before (filled in place, or not told) is emptied and stays, as a clone
  // that fails in place keeps it.
  const bool removed_whole = filling == files::Filling::whole && !holds_clone_mark(framework);
  std::optional<std::string> failure;
  try {
    if (removed_whole) {
      files::remove_mark_last(base, framework, kCheckout);
      if (entry_is_there(framework)) {
        const files::EmptyFolder left = files::remove_mark_leftover(base, framework, kCheckout);
        if (left != files::EmptyFolder::removed && left != files::EmptyFolder::missing) {
          failure = lookup_message("install.leftover_checkout_changed");
        }
      }
    } else if (filling) {
      files::remove_contents_mark_last(base, framework, kCheckout);
    } else {
      // The empty folders on the way to the mark, each only while it is empty.
      const files::EmptyFolder left = files::try_remove_empty_folder(framework, framework / ".git");
      if (left != files::EmptyFolder::removed && left != files::EmptyFolder::missing) {
        failure = lookup_message("install.leftover_checkout_changed");
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    throw Error(lookup_message(removal_leftover ? "install.leftover_removal_kept" : "install.leftover_checkout_kept",
                               {{"path", quoted(framework)}, {"version", version}, {"error", *failure}}));
  }
  if (removed_whole) {
    // Its version folder, when it holds nothing but its mark, is made again with the checkout.
    // (One that cannot go is what the new clone uses.)
    try {
      files::remove_empty_made_folder(base.parent_path(), base, files::Made::folder);
    } catch (const std::exception&) {
    }
  }
  const std::string_view key = removed_whole     ? "install.leftover_checkout_removed"
                               : removal_leftover ? "install.leftover_removal_emptied"
                                                  : "install.leftover_checkout_emptied";
  log::info(kInstallationLog, "{}", lookup_message(key, {{"path", quoted(framework)}, {"version", version}}));
}

}  // namespace rux::installation_checks
