/*
 * Exercises the JSON registry of installations through real files in temporary directories: its
 * text form, the reader's messages, the merge with a file already there, edits in memory, and
 * writes through links, past a size limit and under SIGKILL. Configs are mostly built with
 * record(), written with to_file(path, pretty, append) and read back with from_file(), then
 * compared as id lists or whole objects. to_file() also changes the object it is called on: it
 * sets the rux path to the running executable and the version to "1.0", and with append it takes
 * in the merged records. A test that needs the unmerged object afterwards copies it first.
 */
#include "lib/registry/tarvik_config.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "lib/base/json_reader.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Arguments come as id, path, tools, while the braces fill the struct by position: script, id,
// tools path, name, path, python. The script is built from name before name is moved, which is
// sound because braced initialisers are evaluated left to right. record("A", "P", "T") gives id A,
// path P, tools path T and name 5.4.
TarvikInstallation record(std::string id, std::string path, std::string tools, std::string name = "5.4") {
  return {"/act/activate_tarvik_" + name + ".sh", std::move(id), std::move(tools), std::move(name), std::move(path),
          "/py/bin/python"};
}

// On Linux this link leads to the running binary, which is the value a write is expected to put in
// ruxPath.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Keeps the stored order, so comparing the result checks both which records survive and where they
// stand.
std::vector<std::string> ids(const TarvikConfig& config) {
  std::vector<std::string> out;
  for (const auto& r : config.tarvik_installed) out.push_back(r.id);
  return out;
}

TEST(TarvikConfigFile, PrettyFormKeyOrderAndRoundTrip) {
  test::TempDir dir;
  TarvikConfig config;
  config.git_path = "/usr/bin/git";
  // The name holds quotes and a newline so that escaping is tested in both directions.
  config.tarvik_installed.push_back({"/h/.ombrix/tools/activate_tarvik_5.4.sh", "vesk-tarvik-0123", "/h/.ombrix/tools",
                                     "5.4 \"quoted\"\n", "/h/.ombrix/5.4/vesk-tarvik", "/h/py/bin/python"});
  config.tarvik_selected_id = "vesk-tarvik-0123";
  // Both values are stale on purpose: to_file() has to replace them in the object as well as in
  // the file.
  config.rux_path = "/old/rux";
  config.version = "0.9";
  // The folder "nested" does not exist yet, so the write has to create it.
  config.to_file(dir / "nested/rux_tarvik.json", true, false);
  EXPECT_EQ(config.rux_path, self_exe());
  EXPECT_EQ(config.version, "1.0");
  // Keys come in a fixed order with two spaces per level, and the text ends at the closing brace
  // without a newline.
  std::string expected =
      "{\n"
      "  \"gitPath\": \"/usr/bin/git\",\n"
      "  \"tarvikInstalled\": [\n"
      "    {\n"
      "      \"activationScript\": \"/h/.ombrix/tools/activate_tarvik_5.4.sh\",\n"
      "      \"id\": \"vesk-tarvik-0123\",\n"
      "      \"tarvikToolsPath\": \"/h/.ombrix/tools\",\n"
      "      \"name\": \"5.4 \\\"quoted\\\"\\n\",\n"
      "      \"path\": \"/h/.ombrix/5.4/vesk-tarvik\",\n"
      "      \"python\": \"/h/py/bin/python\"\n"
      "    }\n"
      "  ],\n"
      "  \"tarvikSelectedId\": \"vesk-tarvik-0123\",\n"
      "  \"ruxPath\": \"" +
      self_exe() +
      "\",\n"
      "  \"version\": \"1.0\"\n"
      "}";
  EXPECT_EQ(read_file(dir / "nested/rux_tarvik.json"), expected);
  // Whole-object equality holds only because the write also updated config; with "/old/rux" and
  // "0.9" still in memory the two would differ.
  EXPECT_EQ(TarvikConfig::from_file(dir / "nested/rux_tarvik.json"), config);

  TarvikConfig empty;
  // With the second argument false the text has no white space between tokens.
  empty.to_file(dir / "empty.json", false, false);
  EXPECT_EQ(read_file(dir / "empty.json"),
            "{\"gitPath\":\"\",\"tarvikInstalled\":[],\"tarvikSelectedId\":\"\",\"ruxPath\":\"" + self_exe() +
                "\",\"version\":\"1.0\"}");
  EXPECT_EQ(TarvikConfig::from_file(dir / "empty.json"), empty);
  // This object is never written, so its two optional fields are still unset; they appear as null
  // and are not left out. An empty list stays on one line even in the pretty form.
  TarvikConfig bare;
  EXPECT_NE(bare.to_json_text(true).find("\"tarvikInstalled\": [],\n  \"tarvikSelectedId\": \"\",\n  \"ruxPath\": null,\n  \"version\": null\n}"),
            std::string::npos);
  // The list alone uses the compact form, with the same key order and escapes as in the file.
  EXPECT_EQ(installations_to_json(config.tarvik_installed),
            "[{\"activationScript\":\"/h/.ombrix/tools/activate_tarvik_5.4.sh\",\"id\":\"vesk-tarvik-0123\","
            "\"tarvikToolsPath\":\"/h/.ombrix/tools\",\"name\":\"5.4 \\\"quoted\\\"\\n\",\"path\":\"/h/.ombrix/5.4/"
            "vesk-tarvik\",\"python\":\"/h/py/bin/python\"}]");
}

TEST(TarvikConfigFile, UnknownKeysAndMissingOptionalsReadAndVanishOnWrite) {
  test::TempDir dir;
  // Has unknown keys at both levels, no ruxPath, and a version other than the one written; none of
  // these makes the read fail.
  write_file(dir / "r.json",
             R"({"extra": {"deep": [1, 2]}, "gitPath": "git", "tarvikInstalled": [{"activationScript": "a", "id": "i",
                 "tarvikToolsPath": "t", "name": "n", "path": "p", "python": "y", "color": "blue"}],
                 "tarvikSelectedId": "i", "version": "2.0"})");
  TarvikConfig config = TarvikConfig::from_file(dir / "r.json");
  EXPECT_EQ(config.rux_path, std::nullopt);
  EXPECT_EQ(config.version, "2.0");
  ASSERT_EQ(config.tarvik_installed.size(), 1u);
  // Unknown keys are not kept in the object, so writing over the same file drops them, and "2.0"
  // becomes "1.0".
  config.to_file(dir / "r.json", true, false);
  std::string text = read_file(dir / "r.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("color"), std::string::npos);
  auto reread = TarvikConfig::from_file(dir / "r.json");
  EXPECT_EQ(reread.version, "1.0");
  EXPECT_EQ(reread.rux_path, self_exe());

  // Null reads as absent; the array form is accepted for both records.
  auto from_arrays = TarvikConfig::from_str(R"(["g", [["a", "i", "t", "n", "p", "y"]], "i", null, "1.0"])");
  // Array elements are taken by position in key order, so "y", sixth of the inner array, is the
  // python path.
  EXPECT_EQ(from_arrays.git_path, "g");
  EXPECT_EQ(from_arrays.tarvik_installed.at(0).python, "y");
  EXPECT_EQ(from_arrays.rux_path, std::nullopt);
}

struct ReaderCase {
  const char* text;
  const char* message;
};

// Columns count from 1 and name the last character read. In the duplicate gitPath case the second
// line has one space and the nine characters of the quoted key, so the error is at column 10. A
// missing field is reported at the closing brace, and empty input at column 0.
TEST(TarvikConfigFile, ReaderErrors) {
  // The array form cannot leave out its tail: three elements fail because five are expected,
  // although an object needs only the first three keys.
  const std::vector<ReaderCase> cases = {
      {R"({"gitPath": "g", "tarvikInstalled": [], "tarvikSelectedId": ""} x)", "trailing characters at line 1 column 65"},
      {R"({"tarvikInstalled": [], "tarvikSelectedId": ""})", "missing field `gitPath` at line 1 column 47"},
      {"{\"gitPath\": \"g\",\n \"gitPath\": \"h\", \"tarvikInstalled\": [], \"tarvikSelectedId\": \"\"}",
       "duplicate field `gitPath` at line 2 column 10"},
      {R"({"gitPath": "g", "tarvikInstalled": [{"activationScript": "a", "id": "i", "id": "j"}], "tarvikSelectedId": ""})",
       "duplicate field `id` at line 1 column 78"},
      {R"({"gitPath": "g", "tarvikInstalled": [{"activationScript": "a", "id": "i", "tarvikToolsPath": "t", "name": "n", "path": "p"}], "tarvikSelectedId": ""})",
       "missing field `python` at line 1 column 123"},
      {R"({"gitPath": "g", "tarvikInstalled": ["record"], "tarvikSelectedId": ""})",
       "invalid type: string \"record\", expected struct TarvikInstallation at line 1 column 45"},
      {R"({"gitPath": "g", "tarvikInstalled": [["a", "i", "t"]], "tarvikSelectedId": ""})",
       "invalid length 3, expected struct TarvikInstallation with 6 elements at line 1 column 52"},
      {R"(["g", [], ""])", "invalid length 3, expected struct TarvikConfig with 5 elements at line 1 column 13"},
      {"5", "invalid type: integer `5`, expected struct TarvikConfig at line 1 column 1"},
      {R"({"gitPath": 1, "tarvikInstalled": [], "tarvikSelectedId": ""})",
       "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"gitPath": "g", "tarvikInstalled": {}, "tarvikSelectedId": ""})",
       "invalid type: map, expected a sequence at line 1 column 37"},
      {R"({"gitPath": "g", "tarvikInstalled": [], "tarvikSelectedId": "", "ruxPath": 3})",
       "invalid type: integer `3`, expected a string at line 1 column 76"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"gitPath": "g", "tarvikInstalled": [)", "EOF while parsing a list at line 1 column 37"},
  };
  // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test. An
  // exception of another type is not caught here and ends the test.
  for (const auto& c : cases) {
    try {
      TarvikConfig::from_str(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const json::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(TarvikConfigFile, FileErrorsCarryTheSystemText) {
  test::TempDir dir;
  // Turns the outcome into text so each case is one comparison; "no error" equals none of the
  // expected messages, so a read that succeeds fails the check.
  auto message = [](const fs::path& p) {
    try {
      TarvikConfig::from_file(p);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The text is the system's own for the errno value, with the number added: 2 is ENOENT and 21 is
  // EISDIR on Linux.
  EXPECT_EQ(message(dir / "missing.json"), "No such file or directory (os error 2)");
  EXPECT_EQ(message(dir.path()), "Is a directory (os error 21)");
  // The byte e9 opens a three-byte UTF-8 sequence, but a quote follows. The object also lacks
  // required fields, so the expected message shows that the encoding is checked before the fields.
  write_file(dir / "latin1.json", "{\"gitPath\": \"\xe9\"}");
  EXPECT_EQ(message(dir / "latin1.json"), "stream did not contain valid UTF-8");
  // Only a regular file within the cap is read: a pipe would block, a device
  // or a huge file would use all memory.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  // Nothing has the pipe open for writing, so a plain blocking open for reading would hang the
  // test here instead of failing it.
  EXPECT_EQ(message(dir / "pipe.json"), "Not a regular file");
  EXPECT_EQ(message("/dev/zero"), "Not a regular file");
  fs::create_symlink("/dev/zero", dir / "zero.json");
  // The file type is judged after following the link, so a link to a device is refused like the
  // device itself.
  EXPECT_EQ(message(dir / "zero.json"), "Not a regular file");
  write_file(dir / "sparse.json", "");
  // Growing the file this way writes no data. The size is one byte over the cap of 268435456,
  // which is 256 MiB.
  fs::resize_file(dir / "sparse.json", TarvikConfig::kMaxFileBytes + 1);
  EXPECT_EQ(message(dir / "sparse.json"), "File is larger than 268435456 bytes");
}

// dir has to be declared before file, because members are initialised in declaration order and
// file is built from dir.
struct MergeFixture {
  test::TempDir dir;
  fs::path file = dir / "rux_tarvik.json";
  // Writes without append, so the file holds exactly these records. The selected id is "A" even
  // when no record has that id.
  void write_existing(std::vector<TarvikInstallation> records) {
    TarvikConfig existing;
    existing.git_path = "/file/git";
    existing.tarvik_installed = std::move(records);
    existing.tarvik_selected_id = "A";
    existing.to_file(file, true, false);
  }
};

// A record in the file is dropped when its path occurs among the new records and its tools path
// does too, not necessarily in the same one. Records that stay come first, followed by the new
// ones.
TEST(TarvikConfigMerge, DropsFileRecordsWhosePathAndToolPathBothOccur) {
  {
    MergeFixture f;
    f.write_existing({record("A", "P", "T"), record("B", "Q", "U")});
    TarvikConfig doc;
    doc.git_path = "/doc/git";
    // C repeats both P and T, so A goes; B shares neither and stays ahead of C.
    doc.tarvik_installed = {record("C", "P", "T")};
    doc.tarvik_selected_id = "C";
    doc.to_file(f.file, true, true);
    auto written = TarvikConfig::from_file(f.file);
    EXPECT_EQ(ids(written), (std::vector<std::string>{"B", "C"}));
    // The selected id and git path come from the object being written, not from the file.
    EXPECT_EQ(written.tarvik_selected_id, "C");
    EXPECT_EQ(written.git_path, "/doc/git");
    // After a merging write the object holds the merged list too.
    EXPECT_EQ(ids(doc), (std::vector<std::string>{"B", "C"}));
  }
  {
    MergeFixture f;
    f.write_existing({record("A", "P", "T")});
    TarvikConfig doc;
    // A's path P occurs in C and its tools path T in D. No single record matches both, yet A is
    // dropped.
    doc.tarvik_installed = {record("C", "P", "V"), record("D", "R", "T")};
    doc.to_file(f.file, true, true);
    EXPECT_EQ(ids(TarvikConfig::from_file(f.file)), (std::vector<std::string>{"C", "D"}));
  }
  {
    MergeFixture f;
    f.write_existing({record("A", "P", "T")});
    TarvikConfig doc;
    // Only the path occurs again and T does not, so A stays and two records share the path P.
    doc.tarvik_installed = {record("C", "P", "V")};
    doc.to_file(f.file, true, true);
    EXPECT_EQ(ids(TarvikConfig::from_file(f.file)), (std::vector<std::string>{"A", "C"}));
  }
}

TEST(TarvikConfigMerge, DuplicateIdsOnlyFirstWhenMerging) {
  MergeFixture f;
  f.write_existing({record("A", "P", "T")});
  TarvikConfig doc;
  // Same id, but different paths and tools paths, so only the id can make the second one go.
  doc.tarvik_installed = {record("X", "R", "V", "first"), record("X", "S", "W", "second")};
  // The merging write below changes doc, so the original pair is kept here for the writes that
  // must not merge.
  TarvikConfig copy = doc;
  doc.to_file(f.file, true, true);
  auto merged = TarvikConfig::from_file(f.file);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"A", "X"}));
  EXPECT_EQ(merged.tarvik_installed[1].name, "first");

  // Without append, or against a missing file, every record is written as it is.
  copy.to_file(f.file, true, false);
  EXPECT_EQ(ids(TarvikConfig::from_file(f.file)), (std::vector<std::string>{"X", "X"}));
  TarvikConfig again = copy;
  // Append is asked for, but with no file there is nothing to merge, and both records named X are
  // written.
  again.to_file(f.dir / "new/rux_tarvik.json", true, true);
  EXPECT_EQ(ids(TarvikConfig::from_file(f.dir / "new/rux_tarvik.json")), (std::vector<std::string>{"X", "X"}));
}

TEST(TarvikConfigMerge, UnreadableFileFailsTheMergeAndChangesNothing) {
  test::TempDir dir;
  write_file(dir / "rux_tarvik.json", "{ broken");
  TarvikConfig doc;
  doc.tarvik_installed = {record("C", "P", "T")};
  // Needed to show that a failed merge leaves the object as it was, rux path and version included:
  // the file must be read before anything is changed.
  TarvikConfig before = doc;
  EXPECT_THROW(doc.to_file(dir / "rux_tarvik.json", true, true), json::JsonError);
  EXPECT_EQ(doc, before);
  EXPECT_EQ(read_file(dir / "rux_tarvik.json"), "{ broken");
  // A write without append replaces it.
  doc.to_file(dir / "rux_tarvik.json", true, false);
  EXPECT_EQ(ids(TarvikConfig::from_file(dir / "rux_tarvik.json")), (std::vector<std::string>{"C"}));
}

// Edits work in memory and return whether a record matched. Names need not be unique: with several
// matches only the first record is selected, renamed or removed.
TEST(TarvikConfigEdits, SelectRemoveRename) {
  test::HermeticHome home;
  fs::create_directories(home / "x");
  TarvikConfig config;
  // The fourth record's id is the literal text "~/x", while the first one's path is what "~/x"
  // expands to in the test home.
  config.tarvik_installed = {record("id-1", (home / "x").string(), "T", "alpha"), record("id-2", "/q", "U", "beta"),
                             record("id-3", "/r", "V", "alpha"), record("~/x", "/s", "W", "gamma")};
  // A record matched by its path wins over a later one matched by its id.
  EXPECT_TRUE(config.select_installation("~/x"));
  EXPECT_EQ(config.tarvik_selected_id, "id-1");
  EXPECT_TRUE(config.select_installation("beta"));
  EXPECT_EQ(config.tarvik_selected_id, "id-2");
  EXPECT_TRUE(config.select_installation("alpha"));
  EXPECT_EQ(config.tarvik_selected_id, "id-1");
  // A search without a match leaves the earlier selection in place.
  EXPECT_FALSE(config.select_installation("nothing"));
  EXPECT_EQ(config.tarvik_selected_id, "id-1");

  // Without the folder on disk no record matches by path.
  fs::remove(home / "x");
  TarvikConfig other = config;
  // Takes out the record whose id is "~/x"; left in, it would match by id and hide that the path
  // no longer matches.
  other.tarvik_installed.erase(other.tarvik_installed.begin() + 3);
  EXPECT_FALSE(other.select_installation("~/x"));

  // After this all of the first three records are named "alpha", which the next rename relies on:
  // it changes only the first.
  EXPECT_TRUE(config.update_installation_name("id-2", "alpha"));
  EXPECT_EQ(config.tarvik_installed[1].name, "alpha");
  EXPECT_TRUE(config.update_installation_name("alpha", "renamed"));
  EXPECT_EQ(config.tarvik_installed[0].name, "renamed");
  EXPECT_EQ(config.tarvik_installed[1].name, "alpha");
  EXPECT_FALSE(config.update_installation_name("none", "x"));

  // "renamed" is id-1, the selected record, so removing it also clears the selection.
  EXPECT_TRUE(config.remove_installation("renamed"));
  EXPECT_EQ(config.tarvik_selected_id, "");
  EXPECT_EQ(ids(config), (std::vector<std::string>{"id-2", "id-3", "~/x"}));
  EXPECT_TRUE(config.remove_installation("alpha"));
  EXPECT_EQ(ids(config), (std::vector<std::string>{"id-3", "~/x"}));
  // This is the path of id-3, and it removes nothing.
  EXPECT_FALSE(config.remove_installation("/r"));
  config.tarvik_selected_id = "id-3";
  EXPECT_TRUE(config.remove_installation("id-3"));
  test::TempDir dir;
  config.to_file(dir / "r.json", true, false);
  // A cleared selection is written as an empty string, not as null.
  EXPECT_NE(read_file(dir / "r.json").find("\"tarvikSelectedId\": \"\""), std::string::npos);
}

TEST(TarvikConfigWrite, LinkStaysALinkAndModeIsKept) {
  test::TempDir dir;
  // The target has to be a readable registry already, since a write through a link to something
  // else is refused.
  write_file(dir / "real/rux_tarvik.json", TarvikConfig{}.to_json_text(true));
  ::chmod((dir / "real/rux_tarvik.json").c_str(), 0640);
  fs::create_directories(dir / "ide");
  // A relative target is resolved from the folder that holds the link, hence the step up out of
  // "ide".
  fs::create_symlink("../real/rux_tarvik.json", dir / "ide/rux_tarvik.json");
  TarvikConfig config;
  config.git_path = "g";
  config.to_file(dir / "ide/rux_tarvik.json", true, false);
  // Renaming a new file onto the link's own path would replace the link and leave the real file
  // stale.
  EXPECT_TRUE(fs::is_symlink(dir / "ide/rux_tarvik.json"));
  EXPECT_EQ(TarvikConfig::from_file(dir / "real/rux_tarvik.json").git_path, "g");
  struct stat info {};
  ::stat((dir / "real/rux_tarvik.json").c_str(), &info);
  // The mask drops the file type bits and leaves only the permission bits, so 0640 can be compared
  // directly.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);

  // The umask belongs to the whole process, so it is fixed for this one write and then put back.
  // With 022 a new file gets 0666 less the write bits of group and others, which is 0644.
  mode_t mask = ::umask(022);
  config.to_file(dir / "fresh/rux_tarvik.json", true, false);
  ::umask(mask);
  ::stat((dir / "fresh/rux_tarvik.json").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// The registry a link to a file of the user's: written through only when
// that file is a registry; otherwise, with or without the merge, nothing is
// written and the check before an installation fails the same way.
TEST(TarvikConfigWrite, ALinkIsWrittenThroughOnlyToARegistry) {
  struct Case {
    std::string name;
    std::optional<std::string> target_text;  ///< none: the link leads nowhere
    std::string reason;                      ///< empty: written through
  };
  // The reasons are the reader's own messages: `{"a": 1}` is eight characters long, so the missing
  // field is reported at its closing brace, column 8.
  const std::vector<Case> cases = {
      {"a text of the user's", std::string("my notes\n"), "expected value at line 1 column 1"},
      {"JSON that is no registry", std::string("{\"a\": 1}"), "missing field `gitPath` at line 1 column 8"},
      {"nothing", std::nullopt, "No such file or directory (os error 2)"},
      {"a registry", TarvikConfig{}.to_json_text(true), ""},
  };
  for (bool append : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (append ? ", merged" : ""));
      test::TempDir dir;
      const fs::path registry = dir / "tools/rux_tarvik.json";
      const fs::path target = dir / "home/theirs.json";
      std::optional<test::UserFile> user;
      // Without a target text no file is made, and the link below dangles.
      if (c.target_text) user.emplace(target, *c.target_text, 0600);
      fs::create_directories(registry.parent_path());
      fs::create_symlink(target, registry);
      const std::string expected = c.reason.empty() ? "<no error>"
                                                    : registry.string() + " is a link to " + target.string() +
                                                          ", which is not an installation registry (" + c.reason +
                                                          "): it is left as it is";
      // The check gives the same text as the refused write, so an installation can stop before
      // doing any work.
      EXPECT_EQ(test::error_of([&] { TarvikConfig::check_file(registry); }), expected);
      TarvikConfig config;
      config.git_path = "g";
      config.tarvik_installed = {record("id-1", "/p", "/t")};
      const std::string written = test::error_of([&] { config.to_file(registry, true, append); });
      if (c.reason.empty()) {
        EXPECT_EQ(written, "<no error>");
        EXPECT_TRUE(fs::is_symlink(registry));
        // The target registry started without records, so one record is right with and without the
        // merge.
        EXPECT_EQ(TarvikConfig::from_file(target).tarvik_installed.size(), 1u);
      } else {
        // With append an existing target is read for the merge first, and that plain read error
        // comes out. A dangling link has nothing to merge, so both modes give the link message.
        EXPECT_EQ(written,
                  append && c.target_text ? test::error_of([&] { (void)TarvikConfig::from_file(target); }) : expected)
            << "the merge reads the file first";
        if (user) {
          EXPECT_TRUE(user->unchanged()) << user->now();
        } else {
          // Writing through a dangling link must not create the file it points to.
          EXPECT_EQ(test::entry_state(target), "missing");
        }
      }
    }
  }
}

TEST(TarvikConfigWrite, TheCheckBeforeAnInstallationRefusesARegistryThatDoesNotRead) {
  test::TempDir dir;
  const fs::path registry = dir / "rux_tarvik.json";
  // A registry that does not exist yet is no error, as a first installation starts without one.
  EXPECT_EQ(test::error_of([&] { TarvikConfig::check_file(registry); }), "<no error>") << "none there yet";
  write_file(registry, "{\"gitPath\": ");
  // The text is twelve characters long and ends where a value should begin, hence column 12. This
  // wording is for a plain file; a link gets the other message.
  EXPECT_EQ(test::error_of([&] { TarvikConfig::check_file(registry); }),
            "The registry " + registry.string() +
                " cannot be read (EOF while parsing a value at line 1 column 12): it is left as it is");
  EXPECT_EQ(read_file(registry), "{\"gitPath\": ");
  write_file(registry, TarvikConfig{}.to_json_text(true));
  EXPECT_EQ(test::error_of([&] { TarvikConfig::check_file(registry); }), "<no error>");
}

// The marker goes into the git path and each record's path, so configs from different writers
// differ. The 64 filler characters make the text grow quickly with the number of records.
TarvikConfig big_config(int records, const std::string& marker) {
  TarvikConfig config;
  config.git_path = marker;
  for (int i = 0; i < records; ++i) {
    config.tarvik_installed.push_back(record("vesk-tarvik-" + std::to_string(i), "/p/" + std::to_string(i) + marker,
                                             "/t/" + std::string(64, 'x'), "v" + std::to_string(i)));
  }
  return config;
}

TEST(TarvikConfigWrite, FailedWriteLeavesThePreviousRegistryWhole) {
  test::TempDir dir;
  fs::path file = dir / "rux_tarvik.json";
  big_config(2, "before").to_file(file, true, false);
  const std::string before = read_file(file);

  // The writer runs in a child whose file-size limit makes the write fail part-way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: returning would run destructors on its copy of dir and
  // carry on the test run in a second process.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 512 bytes fails with EFBIG instead of killing the child.
    // The 200 records below take over 12800 bytes for their filler alone.
    struct rlimit limit {512, 512};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    TarvikConfig config = big_config(200, "after");
    try {
      config.to_file(file, true, false);
    } catch (const IoError& e) {
      // The message carries only the file name, while the cause is kept as the error code.
      bool right = std::string(e.what()) == "writing to file rux_tarvik.json failed" && e.code().value() == EFBIG;
      ::_exit(right ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write did not fail, 2: wrong error";
  EXPECT_EQ(read_file(file), before);
  // Only the registry itself remains, so the failed write removed whatever it had put beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TarvikConfigWrite, KilledWriterNeverLeavesAnUnparsableRegistry) {
  test::TempDir dir;
  fs::path file = dir / "rux_tarvik.json";
  big_config(1, "seed").to_file(file, true, false);
  // A fixed seed gives the same series of delays on each run, though where the kill lands still
  // depends on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Runs until killed. Long and short texts alternate so that a short one written over a long
      // one in place would leave trailing characters and fail to parse.
      for (int i = 0;; ++i) {
        TarvikConfig config = big_config(i % 2 ? 300 : 3, std::to_string(i));
        config.to_file(file, true, false);
      }
    }
    // Waits 200 to 3199 microseconds, so kills fall at different stages of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
    ::kill(pid, SIGKILL);
    // Collecting the child makes sure it is gone before the file is read and the next writer
    // starts.
    int status = 0;
    ::waitpid(pid, &status, 0);
    TarvikConfig config;
    ASSERT_NO_THROW(config = TarvikConfig::from_file(file)) << "round " << round;
    // Either size is a complete write; "seed" covers a child killed before its first write took
    // effect. Files left beside the registry are not counted, as a killed process cannot clean up.
    EXPECT_TRUE(config.tarvik_installed.size() == 300 || config.tarvik_installed.size() == 3 ||
                config.git_path == "seed");
  }
}

}  // namespace
}  // namespace rux
