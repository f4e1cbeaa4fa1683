/*
 * Stands in for the services behind the installation wizard: the steps do no real work, return
 * fixed data, and nearly all add a line of text to one shared WizardCalls. A test runs the wizard
 * with fake_services(), then compares the recorded lines, which also show the order of the steps.
 * The fixed releases, requirements and tools come from the fake_ functions, so a test can call
 * these itself to learn what the wizard was given. The exact wording of the lines is what tests
 * match on, so changing one changes what they must expect.
 */
#include "support/wizard_fakes.hpp"

#include <algorithm>

namespace rux::test {
namespace {

// Puts commas between items only: {"a", "b"} gives "a,b", and an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

tarvik_tools::Tool tool(const std::string& name, const std::string& install) {
  tarvik_tools::Tool t;
  t.name = name;
  t.install = install;
  t.description = "the " + name + " tool";
  tarvik_tools::Version v;
  v.name = "1.0";
  v.status = "recommended";
  // Keyed by the platform the tests run on, so the one download exists for the current machine and
  // no other.
  v.downloads[tarvik_tools::get_platform_identification()] =
      tarvik_tools::Download{std::string(64, 'a'), 10, "https://example.invalid/dl/" + name + "-1.0.tar.gz", {}};
  t.versions.push_back(v);
  return t;
}

}  // namespace

void WizardCalls::add(std::string call) {
  // Guards calls_ so that steps running on different threads can record; all() takes the same lock
  // and hands out a copy.
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
std::vector<std::string> WizardCalls::all() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::string> WizardCalls::starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& c : all()) {
    // rfind from position 0 can match only at the start, so "names " finds "names vt32 pre=0". The
    // recorded order is kept, and an empty prefix returns everything.
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}
bool WizardCalls::has(const std::string& call) const {
  // One named copy, because begin() and end() must come from the same vector. The comparison is
  // with the whole line: "clone" alone does not match "clone v5.4 /x".
  const auto calls = all();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

tarvik_versions::Releases fake_releases() {
  using tarvik_versions::Version;
  tarvik_versions::Releases r;
  r.TARVIK_TARGETS = {{"VT32-C3", "vt32c3"}, {"VT32", "vt32"}};
  // All five entries list vt32 but only v5.5-beta1 and v5.4 list vt32c3, so the two targets can be
  // told apart by their versions.
  r.VERSIONS = {Version{"latest", false, false, false, true, {"vt32"}},
                Version{"v5.5-beta1", true, false, false, true, {"vt32", "vt32c3"}},
                Version{"v5.4", false, false, false, true, {"vt32", "vt32c3"}},
                Version{"v5.3", false, false, false, true, {"vt32"}},
                Version{"v4.4", false, true, false, true, {"vt32"}}};
  return r;
}

tarvik_features::RequirementsMetadata fake_requirements() {
  tarvik_features::RequirementsMetadata m;
  m.version = 1;
  // The second entry has nullopt where the first has a text, so code that shows these must cope
  // with its absence.
  m.features = {{"core", "Core packages", false, "tools/requirements/requirements.core.txt"},
                {"docs", std::nullopt, true, "tools/requirements/requirements.docs.txt"}};
  return m;
}

tarvik_tools::ToolsFile fake_tools() {
  tarvik_tools::ToolsFile f;
  f.version = 2;
  // Covers the three install values: one tool is always installed, three are on request and one is
  // never installed.
  f.tools = {tool("gcc", "always"), tool("gdb", "on_request"), tool("clang-format", "on_request"),
             tool("qemu-riscv", "on_request"), tool("legacy", "never")};
  return f;
}

// Each recording lambda holds a reference to `calls`, so that object must outlive the returned
// Services and every copy of it.
cli::wizard::Services fake_services(WizardCalls& calls) {
  using Path = std::filesystem::path;
  using OptText = std::optional<std::string>;
  cli::wizard::Services s;
  s.use_offline_archive = [&calls](Settings settings, const Path&) {
    calls.add("offline_archive");
    return settings;
  };
  s.copy_tarvik_from_offline_archive = [&calls](const Path&, const Settings&) { calls.add("copy_tarvik"); };
  s.copy_components_from_offline_archive = [&calls](const Path&, const std::string& dest) {
    calls.add("copy_components " + dest);
  };
  s.merge_requirements_files = [&calls](const Path& folder) { calls.add("merge " + folder.string()); };
  // Accepts any settings and records nothing, so a test cannot tell from the lines whether this
  // step ran; check_constraints_file below is the same.
  s.check_saved_files = [](const Settings&) {};
  s.copy_offline_archives = [&calls](const Path&, const Path& to) {
    calls.add("copy_dist " + to.string());
    return std::vector<std::string>{};
  };
  s.check_prerequisites = [&calls] {
    calls.add("prerequisites");
    return PrerequisitesCheckResult{{}, true, false};
  };
  s.check_qemu_prerequisites = [&calls] {
    calls.add("qemu_check");
    return std::vector<std::string>{};
  };
  s.python_sanity_check = [&calls](const OptText&, bool skip) {
    calls.add(std::string("python_check skip_network=") + (skip ? "1" : "0"));
    return std::vector<SanityCheckResult>{{SanityCheck::version, true, "3.11.2"}};
  };
  s.get_tarvik_versions = [&calls] {
    calls.add("releases");
    return fake_releases();
  };
  s.get_tarvik_names = [&calls](std::string_view target, bool pre) {
    // Records the target as it was passed, before the lower-casing below: "VT32" appears as "names
    // VT32 pre=0" yet is looked up as "vt32".
    calls.add("names " + std::string(target) + " pre=" + (pre ? "1" : "0"));
    const auto releases = fake_releases();
    if (target == "all") return tarvik_versions::offered_names(releases.VERSIONS, pre);
    std::string lower(target);
    // Taking unsigned char matters, since tolower is undefined for negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto by_target = tarvik_versions::get_tarvik_versions_by_target(releases);
    auto it = by_target.find(lower);
    // An unknown target gives an empty list rather than an error.
    return it == by_target.end() ? std::vector<std::string>{} : tarvik_versions::offered_names(it->second, pre);
  };
  s.calculate_mirrors_latency = [&calls](const std::vector<std::string>& candidates) {
    // Only the first candidate goes into the line; an empty list leaves "latency " with nothing
    // after it.
    calls.add("latency " + (candidates.empty() ? std::string() : candidates.front()));
    std::vector<mirror_latency::MirrorEntry> out;
    std::uint32_t ms = 10;
    // ms grows before it is stored, so the candidates get 20, 30, 40 and so on: the latencies are
    // distinct and the first candidate is the fastest.
    for (const auto& c : candidates) out.push_back({c, ms += 10});
    return out;
  };
  s.fetch_requirements = [&calls](const std::string& url) {
    calls.add("requirements " + url);
    return fake_requirements();
  };
  s.fetch_tools_file = [&calls](const std::string& url) {
    calls.add("tools_json " + url);
    return fake_tools();
  };
  s.read_tools_file = [&calls](const std::string& path) {
    calls.add("read_tools " + path);
    return fake_tools();
  };
  s.clone = [&calls](const std::string& path, const OptText&, const std::string& version, const OptText&, bool,
                     git::ProgressSender tx, std::stop_token) {
    calls.add("clone " + version + " " + path);
    // The messages are sent from within the call, before it returns, so a receiver gets two
    // updates and a finish for each clone. Nothing is created at the path that is returned.
    tx.send(git::ProgressMessage::update(50));
    tx.send(git::ProgressMessage::update(90));
    tx.send(git::ProgressMessage::finish());
    return path;
  };
  s.incomplete_checkout = [&calls](const Path& folder, bool) -> OptText {
    calls.add("checkout_check " + folder.string());
    // The empty answer is the same for every folder; a test that needs another must replace this
    // function.
    return std::nullopt;
  };
  s.setup_tools = [&calls](const tarvik_tools::ToolsFile& tools, std::vector<std::string>, const Path&, const Path&,
                           const OptText&, const ToolProgressCallback& progress, std::vector<std::string>*) {
    std::vector<std::string> names;
    tarvik_tools::DownloadList list;
    // Goes through every tool in the file it is given and ignores the separate list of strings, so
    // the recorded names show what that file held.
    for (const auto& t : tools.tools) {
      names.push_back(t.name);
      // Needs at least one version with one download per tool, which tool() above provides;
      // front() and begin() on empty containers would be undefined.
      const auto& download = t.versions.front().downloads.begin()->second;
      progress(DownloadProgress::start(download.url));
      progress(DownloadProgress::verified(download.url));
      progress(DownloadProgress::complete());
      list[t.name] = {t.versions.front().name, download};
    }
    calls.add("setup_tools " + joined(names));
    return list;
  };
  s.install_python_env = [&calls](const VersionPaths&, const std::string& version, const Path&,
                                  const std::vector<std::string>& features, const std::optional<Path>& offline,
                                  const OptText& mirror, bool) {
    // Absent values still show in the line: with two features, no offline folder and no mirror it
    // reads "python_env v5.4 features=core,docs offline=0 mirror=-".
    calls.add("python_env " + version + " features=" + joined(features) + " offline=" + (offline ? "1" : "0") +
              " mirror=" + mirror.value_or("-"));
  };
  s.check_constraints_file = [](const Path&, const std::string&, const std::optional<Path>&) {};
  s.post_install = [&calls](const std::string&, const std::string&, const std::string& version, const std::string&,
                            const std::vector<std::string>&, const OptText&, const std::string&, bool) {
    calls.add("post_install " + version);
  };
  s.add_path_to_path = [&calls](const std::string& folder) { calls.add("add_path " + folder); };
  s.save_settings = [&calls](const Settings& settings) {
    calls.add("save_settings");
    // Writes no file; it only reports the path from the settings, or the fixed name when there is
    // none.
    return settings.config_file_save_path.value_or("rux_config.toml");
  };
  s.save_registry = [&calls](const Settings& settings) {
    // Settings without versions are recorded as "save_registry " with nothing after the space.
    calls.add("save_registry " + joined(settings.tarvik_versions.value_or(std::vector<std::string>{})));
  };
  return s;
}

Settings wizard_settings() {
  Settings s = Settings::defaults();
  // Only names a file, relative to the working folder; nothing here creates it.
  s.config_file = std::filesystem::path("settings.toml");
  return s;
}

}  // namespace rux::test
