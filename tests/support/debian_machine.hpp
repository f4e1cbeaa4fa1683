#pragma once
// A Debian machine of stand-ins for the prerequisite checks of the window's
// commands: a temporary HOME whose os-release says Debian, every base tool but
// dfu-util on a temporary PATH, a package list that knows libssl-dev only, a
// sudo that records what it is asked, and a recording application handle.

#include <filesystem>

#include "support/fake_programs.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace rux::test {

struct DebianMachine {
  HermeticHome home;
  // The interpreter checks make their probe folders here, not in the
  // temporary folder that other tests look into.
  std::filesystem::path tmp = [this] {
    std::filesystem::create_directories(home / "tmp");
    return home / "tmp";
  }();
  ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  FakePrograms fake;
  RecordingApp app;

  DebianMachine() {
    for (const char* tool : {"sh", "grep", "cat", "printf", "readlink"}) fake.link(tool);
    write_file(home / "etc/os-release", "ID=debian\n");
    for (const char* tool : {"git", "wget", "flex", "bison", "gperf", "ccache", "cmake"}) fake.add(tool);
    fake.add("apt", "echo 'libssl-dev/stable,now 3.0.11 amd64 [installed]'");
    fake.add("sudo");
  }
};

}  // namespace rux::test
