// The window's tool and feature choice per version: lists fetched from the
// framework repository of the maker world, and the chosen names kept in the
// shared settings.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "gui/app_state.hpp"
#include "gui/commands/tarvik_tools.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace rux::gui::commands::tarvik_tools {
namespace {

using test::error_of;
using Json = nlohmann::ordered_json;

// The list tests share this start: a temporary home, a loopback maker world that serves the
// framework repository, and an app whose settings point at that world. The home is declared first,
// so it is in place before the world and the app are built and outlives both.
struct SelectionWorld {
  test::HermeticHome home;
  test::MakerWorld world{{.framework = true}};
  test::RecordingApp app;

  // The mirror has to be set before a list command runs, since the tool and feature lists are
  // fetched through it. The lock is a temporary that ends with the statement, so the command
  // called next finds the settings free.
  SelectionWorld() { app.state().settings.lock()->tarvik_mirror = world.base_url(); }
  void versions(std::vector<std::string> list) { app.state().settings.lock()->tarvik_versions = std::move(list); }
};

// Returns a pointer into the given array, or null when no entry has the name. The array must
// outlive the pointer, and each entry must have a "name" key because the lookup is on a const
// object.
const Json* find_tool(const Json& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t["name"] == name) return &t;
  }
  return nullptr;
}

TEST(ToolsListCommand, ListsEveryVersionThatAnswersWithItsSelectableTools) {
  SelectionWorld w;
  // The world has no v9.9, and v5.4 is named twice. The result therefore has two entries: the
  // failing version is left out and the duplicate is kept.
  w.versions({"v9.9", "v5.4", "v5.4"});
  test::LogCapture logs;
  Json result = get_tools_list_all_versions(w.app.handle());
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0]["version"], "v5.4");
  // The ordered JSON type keeps keys as they were inserted, so the first key shows that "version"
  // is written before "tools".
  EXPECT_EQ(result[0].begin().key(), "version");
  EXPECT_EQ(result[0], result[1]);
  // Two requests for v5.4 show that a repeated version is fetched again, not answered from the
  // first fetch. The failing v9.9 is asked for once, without a second try.
  EXPECT_EQ(w.world.requests_to("/ombrix/vesk-tarvik/raw/v5.4/tools/tools.json").size(), 2u);
  EXPECT_EQ(w.world.requests_to("/ombrix/vesk-tarvik/raw/v9.9/tools/tools.json").size(), 1u);
  int failures = 0;
  for (const auto& line : logs.messages(log::Level::Warn)) {
    // The parser's own words stand between the fixed start and the fixed end of the warning, so
    // the two ends are matched apart.
    if (line.rfind("Failed to read tools configuration: JSON parsing error: ", 0) == 0) {
      ++failures;
      EXPECT_NE(line.find(" for version v9.9. Tool selection will not be available for this version."),
                std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(failures, 1);

  const Json& tools = result[0]["tools"];
  const Json* ninja = find_tool(tools, "ninja");
  ASSERT_NE(ninja, nullptr);
  EXPECT_EQ((*ninja)["install"], "always");  // "on_request" in the list: installed always
  EXPECT_EQ((*ninja)["editable"], false);
  EXPECT_FALSE(ninja->contains("supported_targets"));
  const Json* gdb = find_tool(tools, "riscv32-vesk-elf-gdb");
  ASSERT_NE(gdb, nullptr);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(gdb->dump(),
            R"({"name":"riscv32-vesk-elf-gdb","description":"Debugger for the RISC-V based VESK chips",)"
            R"("install":"on_request","editable":true,"supported_targets":["vt32c3","vt32c6"]})");
  EXPECT_EQ(find_tool(tools, "qemu-riscv32"), nullptr);  // no download for this platform
}

TEST(ToolsListCommand, TargetsFilterTheToolsAndAnEmptyListStaysListed) {
  SelectionWorld w;
  w.versions({"v5.4"});
  // With vt32c6 as the target, the compiler is dropped because its targets do not include that
  // chip, while the debugger names it and stays.
  w.app.state().settings.lock()->target = std::vector<std::string>{"vt32c6"};
  Json filtered = get_tools_list_all_versions(w.app.handle())[0]["tools"];
  EXPECT_EQ(find_tool(filtered, "vesk-elf-gcc"), nullptr);
  EXPECT_NE(find_tool(filtered, "riscv32-vesk-elf-gdb"), nullptr);
  // "all" outweighs the other entries: vt32c6 is still in the list, yet the compiler is back.
  w.app.state().settings.lock()->target = std::vector<std::string>{"all", "vt32c6"};
  EXPECT_NE(find_tool(get_tools_list_all_versions(w.app.handle())[0]["tools"], "vesk-elf-gcc"), nullptr);

  // A repository of another path whose only tool serves another target.
  w.world.put_file("acme/tools/raw/v1/tools/tools.json", R"({"tools": [{"description": "", "export_paths": [],
      "export_vars": {}, "info_url": "", "install": "always", "name": "only", "supported_targets": ["vt32"],
      "version_cmd": [], "version_regex": "", "versions": [{"name": "1", "status": "recommended",
      "any": {"sha256": "00", "size": 1, "url": "https://x/only.zip"}}]}], "version": 2})");
  // The repository name becomes part of the request path, so the list is now read from
  // acme/tools/raw/v1/tools/tools.json, the file put into the world above.
  w.app.state().settings.lock()->repo_stub = "acme/tools";
  w.app.state().settings.lock()->target = std::vector<std::string>{"vt32c6"};
  w.versions({"v1"});
  // v1 answered, so it stays with an empty tool list. Only a version whose list cannot be read is
  // left out of the result.
  EXPECT_EQ(get_tools_list_all_versions(w.app.handle()).dump(), R"([{"version":"v1","tools":[]}])");
}

TEST(ToolsListCommand, FailsWithoutVersionsOrWhenNoVersionAnswers) {
  SelectionWorld w;
  test::LogCapture logs;
  // An unset version list and an empty one end in the same error, for tools and features alike.
  w.app.state().settings.lock()->tarvik_versions.reset();
  EXPECT_EQ(error_of([&] { get_tools_list_all_versions(w.app.handle()); }), "No VESK-TARVIK version specified");
  EXPECT_TRUE(logs.contains("No VESK-TARVIK version specified", log::Level::Warn));
  w.versions({});
  EXPECT_EQ(error_of([&] { get_tools_list_all_versions(w.app.handle()); }), "No VESK-TARVIK version specified");
  EXPECT_EQ(error_of([&] { get_features_list_all_versions(w.app.handle()); }),
            "No VESK-TARVIK version specified");

  // Neither version is served. One failing version is merely skipped, but when none is left the
  // command fails instead of returning an empty list.
  w.versions({"v9.8", "v9.9"});
  EXPECT_EQ(error_of([&] { get_tools_list_all_versions(w.app.handle()); }),
            "No tools available for the selected versions");
  EXPECT_EQ(error_of([&] { get_features_list_all_versions(w.app.handle()); }),
            "No features available for the selected versions");
  bool named = false;
  for (const auto& line : logs.messages(log::Level::Warn)) {
    named |= line.rfind("Failed to read requirements configuration: ", 0) == 0 &&
             line.find("for version v9.9. Feature selection will not be available for this version.") != std::string::npos;
  }
  EXPECT_TRUE(named);
  // These failures reach the caller as errors and the log as warnings; the window gets no event.
  EXPECT_TRUE(w.app.events().empty());
}

TEST(FeaturesListCommand, ListsEveryFeatureOfEachVersionInFileOrder) {
  SelectionWorld w;
  w.versions({"v5.4", "v9.9"});
  Json result = get_features_list_all_versions(w.app.handle());
  ASSERT_EQ(result.size(), 1u);
  // The "ci" feature has no "description" key at all: a missing description is left out, not
  // written as null or as an empty string.
  EXPECT_EQ(result.dump(),
            R"([{"version":"v5.4","features":[)"
            R"({"name":"core","description":"Core framework Python packages","optional":false,)"
            R"("requirement_path":"tools/requirements/requirements.core.txt"},)"
            R"({"name":"docs","description":"Documentation build","optional":true,)"
            R"("requirement_path":"tools/requirements/requirements.docs.txt"},)"
            R"({"name":"ci","optional":true,"requirement_path":"tools/requirements/requirements.ci.txt"}]}])");
}

TEST(SelectedPerVersion, TheWholeMapIsReplaced) {
  test::HermeticHome home;
  test::RecordingApp app;
  EXPECT_EQ(get_selected_tools_per_version(app.handle()).dump(), "{}");
  EXPECT_EQ(get_selected_features_per_version(app.handle()).dump(), "{}");

  set_selected_tools_per_version(app.handle(), {{"A", {"gdb", "qemu"}}});
  // The second call names only "B", and the entry for "A" is gone afterwards. A caller that wants
  // to keep other versions' choices must pass them again.
  set_selected_tools_per_version(app.handle(), {{"B", {"ninja"}}});
  EXPECT_EQ(get_selected_tools_per_version(app.handle()).dump(), R"({"B":["ninja"]})");

  set_selected_features_per_version(app.handle(), {});
  EXPECT_EQ(get_selected_features_per_version(app.handle()).dump(), "{}");
  // An empty choice is kept as a choice: the tool setup then installs every tool.
  EXPECT_TRUE(app.state().settings.lock()->tarvik_features_per_version.has_value());

  // Each set call sends one info message to the window, an empty map included, and the reads send
  // none: three calls, three messages.
  std::vector<std::string> levels_and_texts;
  for (const auto& p : app.json_payloads("log-message")) {
    levels_and_texts.push_back(p["level"].get<std::string>() + " " + p["message"].get<std::string>());
  }
  EXPECT_EQ(levels_and_texts, (std::vector<std::string>{"info Selected tools updated", "info Selected tools updated",
                                                        "info Selected features updated"}));

  // The lock is held until the read has been refused.
  std::promise<void> taken;
  std::promise<void> refused;
  auto ready = taken.get_future();
  // The two promises fix the order: the thread reports that it has the lock, then keeps it until
  // the read has failed. The read must give up at once; if it waited for the lock, it would get it
  // after the guard time and return no error.
  std::thread holder([&, done = refused.get_future()] {
    auto lock = app.state().settings.lock();
    taken.set_value();
    done.wait_for(std::chrono::seconds(60));  // a guard against a hang only
  });
  ready.wait();
  EXPECT_EQ(error_of([&] { get_selected_tools_per_version(app.handle()); }),
            "Settings are currently locked. Try again later.");
  refused.set_value();
  // The thread uses locals of the test by reference and holds the settings lock, so it has to end
  // before the lock is taken again below.
  holder.join();

  // An exception that leaves the scope while the lock is held marks the settings as poisoned. The
  // next set call then fails with its own text, which differs from the one for a lock that is
  // merely busy.
  try {
    auto lock = app.state().settings.lock();
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of([&] { set_selected_features_per_version(app.handle(), {{"A", {"docs"}}}); }),
            "Failed to obtain lock on AppState. Please retry the last action later.");
}

}  // namespace
}  // namespace rux::gui::commands::tarvik_tools
