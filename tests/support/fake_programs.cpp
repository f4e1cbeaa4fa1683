#include "support/fake_programs.hpp"

#include <algorithm>
#include <thread>

namespace rux::test {

namespace fs = std::filesystem;

FakePrograms::FakePrograms() : bin_(dir_ / "bin"), records_(dir_ / "records") {
  fs::create_directories(bin_);
  fs::create_directories(records_);
  path_ = std::make_unique<ScopedEnv>("PATH", bin_.string());
  records_env_ = std::make_unique<ScopedEnv>("FAKE_RECORDS", records_.string());
}

void FakePrograms::link(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    fs::path real = fs::path(folder) / name;
    if (fs::exists(real)) {
      fs::create_symlink(real, bin_ / name);
      return;
    }
  }
  throw std::runtime_error("no program " + name + " to link");
}

void FakePrograms::add(const std::string& name, const std::string& body) {
  // The record is written whole under a temporary name and then renamed, so
  // a reader never sees half of it; its name sorts by the time of the run.
  write_executable(bin_ / name,
                   "#!/bin/sh\n"
                   "rec=\"$FAKE_RECORDS/" + name + ".$(/bin/date +%s%N).$$\"\n"
                   "for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$rec.tmp\"\n"
                   "/bin/mv \"$rec.tmp\" \"$rec\"\n" +
                       body + "\n");
}

void FakePrograms::remove(const std::string& name) { fs::remove(bin_ / name); }

std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
  std::vector<std::string> files;
  const std::string prefix = name + ".";
  for (const auto& entry : fs::directory_iterator(records_)) {
    std::string file = entry.path().filename().string();
    if (file.starts_with(prefix) && !file.ends_with(".tmp") &&
        std::count(file.begin() + static_cast<std::ptrdiff_t>(prefix.size()), file.end(), '.') == 1) {
      files.push_back(file);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> runs;
  for (const auto& file : files) {
    std::string text = read_file(records_ / file);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

bool FakePrograms::wait_for_calls(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + patient(timeout);
  while (calls(name).size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool wait_for_file(const fs::path& file, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + patient(timeout);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace rux::test
