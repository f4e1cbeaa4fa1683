/*
 * Builds on disk what rux would have left there, then replaces or invalidates its marks in chosen
 * ways. Fresh marks come from the library's own files::mark_made, while marks of older forms are
 * put together by hand. The key is looked up through user_dirs::local_data(), so the caller's
 * environment decides whose key is used and has to be set before these calls. The expected reason
 * texts are spelled out in full here instead of being fetched from the code under test. A small
 * mounted file system supplies folders without birth times, and the script helpers wrap a body in
 * the lines rux's scripts carry.
 */
#include "support/rux_made.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/fs/tree.hpp"
#include "lib/fs/user_dirs.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace fs = std::filesystem;

void mark_checkout(const fs::path& checkout) {
  // The mark of a checkout lies inside .git, so that folder has to exist before the marking.
  fs::create_directories(checkout / ".git");
  files::mark_made(checkout.parent_path(), checkout, files::Made::checkout);
}

void mark_made_folder(const fs::path& folder) {
  fs::create_directories(folder);
  files::mark_made(folder.parent_path(), folder, files::Made::folder);
}

// Three of the four cases share one text, since a mark that does not fit its folder does not show
// how that came about. A locale other than "en" gets the Chinese text.
std::string unmade_reason(Unmade how, std::string_view locale) {
  const bool none = how == Unmade::no_mark;
  if (locale == "en") {
    return none ? "it carries no mark of rux's (no .rux-made in it)"
                : "its mark .rux-made does not belong to this folder: it was moved, copied or restored there, or "
                  "sealed under another key";
  }
  return none ? "其中没有 rux 的标记（没有 .rux-made）"
              : "其中的标记 .rux-made 不属于此文件夹：它是被移动、复制或恢复到这里的，或是用另一个密钥封记的";
}

const char* to_text(Unmade how) {
  switch (how) {
    case Unmade::no_mark: return "no mark";
    case Unmade::copied_mark: return "a mark copied from another folder";
    case Unmade::moved_folder: return "a marked folder moved here";
    case Unmade::other_key: return "a mark sealed under another key";
  }
  return "?";
}

// The folder must already be marked with the same kind: moved_folder copies it, and other_key
// relies on the existing mark staying in place while the key changes.
void unmake(const fs::path& folder, files::Made kind, Unmade how) {
  const fs::path mark = folder / files::mark_name(kind);
  switch (how) {
    case Unmade::no_mark: fs::remove(mark); break;
    case Unmade::copied_mark: {
      // A sibling folder gets a genuine mark of its own, which is then copied over. For "tarvik"
      // it is "tarvik.origin", so the seal is real but made for another path.
      const fs::path origin = folder.parent_path() / (folder.filename().string() + ".origin");
      // The mark's name can include a subfolder, as for a checkout, so its parent is created and
      // not just the folder.
      fs::create_directories(origin / files::mark_name(kind).parent_path());
      files::mark_made(origin.parent_path(), origin, kind);
      fs::copy_file(origin / files::mark_name(kind), mark, fs::copy_options::overwrite_existing);
      fs::remove_all(origin);
      break;
    }
    case Unmade::moved_folder: {
      const fs::path origin = folder.parent_path() / (folder.filename().string() + ".origin");
      // Links are copied as links, not followed, so the copy keeps the folder's shape. It also
      // brings the old mark along, which is made anew for the copy next.
      fs::copy(folder, origin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      files::mark_made(origin.parent_path(), origin, kind);
      // A rename cannot replace a folder that still has contents, so the original goes first. The
      // copy then arrives with a mark made under its ".origin" name.
      fs::remove_all(folder);
      fs::rename(origin, folder);
      break;
    }
    case Unmade::other_key: {
      const std::optional<fs::path> data = user_dirs::local_data();
      // The mark file itself stays untouched; only the key it was sealed under disappears, which
      // affects other marks sealed under that key too.
      if (data) fs::remove(*data / "rux" / "mark-key");
      // A new key, made by marking a scratch folder.
      const fs::path scratch = folder.parent_path() / (folder.filename().string() + ".scratch");
      fs::create_directories(scratch);
      files::mark_made(scratch.parent_path(), scratch, files::Made::folder);
      fs::remove_all(scratch);
      break;
    }
  }
}

std::string first_form_mark(const fs::path& folder, files::Made kind) {
  constexpr std::string_view first_line = "Made by rux: removed with the installation that recorded it.\n";
  // The first form sealed the kind and the folder's real path, device,
  // inode and birth time.
  const std::optional<fs::path> data = user_dirs::local_data();
  if (!data) throw std::runtime_error("no local data folder");
  // 64 hex digits are 32 key bytes; whatever follows them in the file, such as a newline, is left
  // out.
  const std::string hex = read_file(*data / "rux" / "mark-key").substr(0, 64);
  std::string key;
  // Each pair of digits becomes one byte, "0a" giving 10; the bound keeps a lone last digit from
  // being read as a pair.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    key.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  struct statx st {};
  // Flags of 0 follow a symbolic link, as fs::canonical does below, so inode and path describe the
  // same folder.
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0)
    throw std::runtime_error("cannot tell the folder's identity");
  // The kernel leaves the bit unset where the file system has no birth time, and "-" stands in.
  // The nanoseconds are not padded: 5 s and 7 ns give "5.7".
  const std::string birth = (st.stx_mask & STATX_BTIME) != 0
                                ? fmt::format("{}.{}", st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                                : std::string("-");
  const std::string real = fs::canonical(folder).string();
  std::string kind_name = "folder";
  switch (kind) {
    case files::Made::checkout: kind_name = "checkout"; break;
    case files::Made::environment: kind_name = "environment"; break;
    case files::Made::tool: kind_name = "tool"; break;
    case files::Made::folder: break;
  }
  // The HMAC covers this text byte for byte, so the order of the fields, the separators and the
  // final newline are all part of the form.
  const std::string subject = fmt::format("rux mark 1\n{}\n{}\n{}:{}\n{}\n{}\n", kind_name, real, st.stx_dev_major,
                                          st.stx_dev_minor, st.stx_ino, birth);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(subject.data()),
       subject.size(), digest, &length);
  std::string seal;
  // Two digits per byte, zero-padded, turn the 32 bytes of SHA-256 into 64 characters; without
  // padding, 10 would shrink to "a".
  for (unsigned int i = 0; i < length; ++i) seal += fmt::format("{:02x}", digest[i]);
  return fmt::format("{}folder: {}\nseal: {}\n", first_line, real, seal);
}

void write_earlier_mark(const fs::path& folder, files::Made kind, EarlierMark how) {
  const fs::path mark = folder / files::mark_name(kind);
  // The plain form is the first line alone and needs no key, so this branch returns before the
  // data folder is touched.
  if (how == EarlierMark::unsealed) {
    fs::remove(mark);
    write_file(mark, "Made by rux: removed with the installation that recorded it.\n");
    return;
  }
  // The key as the mark of the folder makes it.
  files::mark_made(folder.parent_path(), folder, kind);
  // Computed before the current mark is removed, so if it throws the folder still has that mark.
  const std::string text = first_form_mark(folder, kind);
  fs::remove(mark);
  write_file(mark, text);
}

std::string earlier_mark_reason(EarlierMark how, std::string_view mark_name, std::string_view locale) {
  const bool en = locale == "en";
  if (how == EarlierMark::unsealed) {
    return en ? fmt::format(
                    "its mark {} holds no seal: it is of the form the releases of rux before marks were sealed "
                    "wrote, so rux cannot check that it was written for this folder and it does not count, "
                    "though nothing says the folder was moved or copied; if you know rux made it, you may "
                    "delete it yourself: what rux makes from now on carries a mark it can check",
                    mark_name)
              : fmt::format(
                    "其中的标记 {} 没有封记：它是 rux 在标记加上封记之前的早期版本所写的形式，rux "
                    "无法核验它是为此文件夹写下的，因此不算数，尽管没有迹象表明该文件夹被移动或复制过；如果你"
                    "确知它是 rux 建的，可以自行删除：rux 今后建的文件夹都带有它能核验的标记",
                    mark_name);
  }
  return en ? fmt::format(
                  "its mark {} was written by an earlier release of rux in a form this file system does not "
                  "let rux check (it keeps no birth time of folders), so it does not count here, though "
                  "nothing says the folder was moved or copied; if you know rux made it, you may delete it "
                  "yourself: what rux makes from now on carries a mark it can check",
                  mark_name)
            : fmt::format(
                  "其中的标记 {} 是 rux 的早期版本以一种此文件系统无法让 rux "
                  "核验的形式写下的（该文件系统不记录文件夹的创建时间），因此在这里不算数，尽管没有迹象表明该"
                  "文件夹被移动或复制过；如果你确知它是 rux 建的，可以自行删除：rux "
                  "今后建的文件夹都带有它能核验的标记",
                  mark_name);
}

// A hindrance such as missing root is kept as text instead of thrown, so that a test can skip on
// it.
Ext4WithoutBirthTimes::Ext4WithoutBirthTimes() { failure_ = make(); }

std::optional<std::string> Ext4WithoutBirthTimes::make() {
  auto fail = [](std::string why) { return std::optional<std::string>(std::move(why)); };
  if (::geteuid() != 0) return fail("mounting a file system image needs root (a loop device, CAP_SYS_ADMIN)");
  if (::unshare(CLONE_NEWNS) != 0) {
    return fail(std::string("cannot make a mount namespace of the test's own: ") + std::strerror(errno));
  }
  // Mounts can be shared between namespaces, in which case the image would also show up outside;
  // making the whole tree private prevents that.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(std::string("cannot make the mounts of the test's namespace private: ") + std::strerror(errno));
  }
  char name[] = "/tmp/rux-ext4-XXXXXX";
  if (::mkdtemp(name) == nullptr) return fail(std::string("cannot make a folder: ") + std::strerror(errno));
  folder_ = name;
  const fs::path image = folder_ / "ext4.img";
  mount_point_ = folder_ / "mnt";
  fs::create_directories(mount_point_);
  { std::ofstream(image.string()).close(); }
  // 16 shifted by 20 bits is 16777216 bytes, 16 MiB. The file must exist before it can be resized,
  // hence the empty one above.
  fs::resize_file(image, 16u << 20);
  auto failure_of = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    const auto result = run_process(argv);
    if (result.status == 0) return std::nullopt;
    return result.err.empty() ? "exit status " + std::to_string(result.status) : result.err;
  };
  // -I 128 picks the inode size that has no room for a birth time; -F lets mkfs work on a regular
  // file instead of a block device.
  if (auto why = failure_of({"mkfs.ext4", "-q", "-F", "-I", "128", image.string()})) {
    return fail("cannot make an ext4 file system (mkfs.ext4 of e2fsprogs): " + *why);
  }
  if (auto why = failure_of({"mount", "-o", "loop", image.string(), mount_point_.string()})) {
    return fail("cannot mount a file system image (no loop device?): " + *why);
  }
  // Set before the check below, so the destructor unmounts even when that check fails.
  mounted_ = true;
  struct statx st {};
  if (::statx(AT_FDCWD, mount_point_.c_str(), 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) != 0) {
    return fail("the file system keeps birth times");
  }
  return std::nullopt;
}

Ext4WithoutBirthTimes::~Ext4WithoutBirthTimes() {
  // The unmount comes before the deletion, since a mount point in use cannot be removed.
  // MNT_DETACH detaches it even while something still has files open there.
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

std::string rux_script_text(std::string_view body, bool fish) {
  std::string text{body};
  // Without a final newline the comment line that follows would be glued to the last command of
  // the body. An empty body adds no line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (fish) {
    return fmt::format(
        "# The environment pairs of this installation, one \"NAME:value\" list element each\n"
        "# --- Capture absolute rux path early (before PATH changes) ---\n"
        "set -g _RUX_BIN (command -v rux 2>/dev/null; or true)\n"
        "{}"
        "# Sync selection with rux_tarvik.json for IDEs (silent on failure)\n"
        "if false\n"
        "    \"$_RUX_BIN\" select \"$_TARVIK_NAME\" >/dev/null 2>&1; and echo \"rux select $_TARVIK_NAME\"\n"
        "end\n",
        text);
  }
  // The text is a format string with "{}" for the body, so a literal brace added to it would have
  // to be doubled. Braces inside the body need no such care.
  return fmt::format(
      "#!/bin/sh\n"
      "# --- Capture absolute rux path early (before PATH changes) ---\n"
      "_RUX_BIN=\"$(command -v rux 2>/dev/null || true)\"\n"
      "{}"
      "# Sync selection with rux_tarvik.json for IDEs (silent on failure)\n"
      "if false; then\n"
      "    if \"$_RUX_BIN\" select \"$_TARVIK_NAME\" >/dev/null 2>&1; then\n"
      "        :\n"
      "    fi\n"
      "fi\n",
      text);
}

void write_rux_script(const fs::path& path, std::string_view body, bool fish) {
  write_executable(path, rux_script_text(body, fish));
}

}  // namespace rux::test
