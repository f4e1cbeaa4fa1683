/*
 * Tests how a version becomes a git reference and how a raw file's address is put together from
 * repository, reference, mirror and path. The mirror decides the layout of the address and, for
 * one configured host, the account of the default repository. The fixture sets fixed endpoints so
 * that the expected addresses do not depend on the defaults.
 */
#include "lib/framework/tarvik_raw_files.hpp"

#include <gtest/gtest.h>

#include "lib/network/endpoints.hpp"

namespace rux {
namespace {

class RawFileUrl : public ::testing::Test {
 protected:
  // The endpoints are shared by the process, so the old ones are saved here and put back in
  // TearDown().
  void SetUp() override {
    saved_ = endpoints();
    Endpoints e = saved_;
    e.raw_content_url = "https://raw.codehost.example";
    e.mirror_code_host = "mirrorhost.example";
    e.mirror_code_host_account = "vesk-mirror";
    set_endpoints_for_testing(e);
  }
  void TearDown() override { set_endpoints_for_testing(saved_); }
  Endpoints saved_;
};

TEST_F(RawFileUrl, ReferenceTable) {
  const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
  // "master", a 40-digit hexadecimal hash and names starting with "v" stay as they are, "release-"
  // turns into "release/", and other versions get a "v" in front. Case matters for "master" but
  // not for the hash digits; 39 digits, or a "g" among 40, make it no hash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"master", "master"},
      {"Master", "vMaster"},
      {"release-v5.1", "release/v5.1"},
      {"release/v5.1", "release/v5.1"},
      {"v5.4-release", "v5.4-release"},
      {"release", "release"},
      {hex40, hex40},
      {hex40.substr(1), "v" + hex40.substr(1)},
      {hex40.substr(0, 39) + "g", "v" + hex40.substr(0, 39) + "g"},
      {"v5.4", "v5.4"},
      {"5.4", "v5.4"},
      {"", "v"},
  };
  for (const auto& [version, ref] : cases) EXPECT_EQ(raw_file_reference(version), ref) << version;
}

TEST_F(RawFileUrl, AddressTable) {
  struct Case {
    std::optional<std::string> stub;
    std::string version;
    std::optional<std::string> mirror;
    std::string url;
  };
  // The GitLab host gets "/-/raw/", but "gitlab" in the path of the mirror host does not. A slash
  // at the end of the mirror is kept, which gives the double slash. The account vesk-mirror
  // applies only to the https form of the mirror host; with http the default account stays.
  const std::vector<Case> cases = {
      {std::nullopt, "5.4", std::nullopt, "https://raw.codehost.example/ombrix/vesk-tarvik/v5.4/tools/tools.json"},
      {"me/fork", "master", std::nullopt, "https://raw.codehost.example/me/fork/master/tools/tools.json"},
      {std::nullopt, "v5.4", "https://gitlab.example.org",
       "https://gitlab.example.org/ombrix/vesk-tarvik/-/raw/v5.4/tools/tools.json"},
      {std::nullopt, "v5.4", "https://mirrorhost.example/",
       "https://mirrorhost.example//vesk-mirror/vesk-tarvik/raw/v5.4/tools/tools.json"},
      {std::nullopt, "v5.4", "https://mirrorhost.example/gitlab",
       "https://mirrorhost.example/gitlab/vesk-mirror/vesk-tarvik/raw/v5.4/tools/tools.json"},
      {"me/fork", "v5.4", "https://mirrorhost.example",
       "https://mirrorhost.example/me/fork/raw/v5.4/tools/tools.json"},
      {std::nullopt, "v5.4", "http://mirrorhost.example",
       "http://mirrorhost.example/ombrix/vesk-tarvik/raw/v5.4/tools/tools.json"},
      {std::nullopt, "release-v5.1", "http://127.0.0.1:8080",
       "http://127.0.0.1:8080/ombrix/vesk-tarvik/raw/release/v5.1/tools/tools.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_raw_file_url(c.stub, c.version, c.mirror, "tools/tools.json"), c.url)
        << c.mirror.value_or("(no mirror)");
  }
}

TEST_F(RawFileUrl, RepositoryPath) {
  EXPECT_EQ(repository_path(std::nullopt, std::nullopt), "ombrix/vesk-tarvik");
  EXPECT_EQ(repository_path(std::nullopt, std::string("https://mirrorhost.example/x")), "vesk-mirror/vesk-tarvik");
  // A repository given by the caller is kept even on the mirror host, which swaps only the default
  // account.
  EXPECT_EQ(repository_path(std::string("a/b"), std::string("https://mirrorhost.example/x")), "a/b");
  EXPECT_EQ(mirror_code_host_prefix(), "https://mirrorhost.example/");
}

}  // namespace
}  // namespace rux
