#include "lib/fs/made_seal.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux::files::seal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFirstLine = "Made by rux: removed with the installation that recorded it.\n";
constexpr std::string_view kSealField = "seal: ";
constexpr const char* kKeyFolder = "rux";
constexpr const char* kKeyName = key_name;
constexpr std::size_t kKeyBytes = 32;
/// A mark is a few lines; anything longer is no mark of rux's.
constexpr std::size_t kMaxMarkBytes = 4096;

constexpr std::string_view kSealLog = "rux::files";

using Key = std::array<unsigned char, kKeyBytes>;

/// A key folder or key rux does not use (refuse_key).
class UntrustedKey : public IoError {
 public:
  explicit UntrustedKey(KeyTrouble trouble)
      : IoError(trouble.text, std::make_error_code(std::errc::permission_denied)), trouble_(std::move(trouble)) {}
  const KeyTrouble& trouble() const noexcept { return trouble_; }

 private:
  KeyTrouble trouble_;
};

void random_bytes(unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno("Cannot make the key of rux's marks");
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xf]);
  }
  return text;
}

std::optional<Key> parse_key(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != kKeyBytes * 2) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    unsigned value = 0;
    for (char c : text.substr(i * 2, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    key[i] = static_cast<unsigned char>(value);
  }
  return key;
}

/// Why a key folder or key is not used, and whether it is another user's.
struct Distrust {
  std::string why;
  bool other_user = false;
};

/// Why the key folder or the key, as opened (`info`), is no key rux may
/// use: a folder (`folder`) of the user's own (the effective user) that no
/// one else may write into, a file of the user's own that no one else may
/// read or write. None when it may be used.
std::optional<Distrust> distrust(const struct stat& info, bool folder) {
  if (info.st_uid != ::geteuid()) {
    return Distrust{
        messages::lookup_message("files.mark_key_why.not_yours", {{"uid", static_cast<long long>(info.st_uid)}}), true};
  }
  const mode_t open_bits = folder ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
  if ((info.st_mode & open_bits) != 0) {
    return Distrust{
        messages::lookup_message(folder ? "files.mark_key_why.writable_by_others" : "files.mark_key_why.open_to_others",
                                 {{"mode", fmt::format("{:04o}", info.st_mode & 07777)}})};
  }
  return std::nullopt;
}

/// Whether the process has warned of a key or key folder it does not use.
std::atomic<bool> warned{false};

/// Says once in the process why the key is not used.
void warn_once(const UntrustedKey& refused) {
  if (!warned.exchange(true)) log::warn(kSealLog, "{}", refused.trouble().text);
}

/// A key folder or key rux does not use: the error that refuses the mark,
/// with the text that says which file, why and what to do (for another
/// user's: run rux as that user).
[[noreturn]] void refuse_key(const fs::path& shown, const Distrust& why, bool folder) {
  const std::string path = utf8_lossy(shown.native());
  const char* key = why.other_user ? (folder ? "files.mark_key_folder_other_user" : "files.mark_key_other_user")
                                   : (folder ? "files.mark_key_folder_untrusted" : "files.mark_key_untrusted");
  std::string text =
      messages::lookup_message(key, {{"path", path}, {"why", why.why}, {"euid", static_cast<long long>(::geteuid())}});
  throw UntrustedKey(KeyTrouble{std::move(text), path, why.why});
}

/// The folder of the key, `{local data}/rux` (links at or above the local
/// data folder followed, none below); made when `make`. One that is no
/// folder of the user's own that no one else may write into is refused
/// (refuse_key); one of theirs that others may write into has that taken
/// away when `make` and it holds no key yet (a folder the user's umask made
/// so, before rux keeps a key there). `probe`: as without `make`, but a
/// folder without a key that making one would refuse is refused.
UniqueFd open_key_folder(bool make, fs::path& shown, bool probe = false) {
  const std::optional<fs::path> data = user_dirs::local_data();
  if (!data) throw IoError("Cannot tell the local data folder: neither HOME nor XDG_DATA_HOME is set");
  shown = *data / kKeyFolder;
  if (make) {
    std::error_code ec;
    fs::create_directories(*data, ec);
    if (ec) throw IoError::from_code(ec, utf8_lossy(data->native()));
  }
  int top = ::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) throw IoError::from_errno(utf8_lossy(data->native()));
  UniqueFd data_fd(top);
  if (make && ::mkdirat(data_fd.get(), kKeyFolder, 0700) != 0 && errno != EEXIST) {
    throw IoError::from_errno(utf8_lossy(shown.native()));
  }
  int fd = ::openat(data_fd.get(), kKeyFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    refuse_key(shown, Distrust{messages::lookup_message("files.mark_key_why.not_folder")}, true);
  }
  if (fd < 0) throw IoError::from_errno(utf8_lossy(shown.native()));
  UniqueFd folder(fd);
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) throw IoError::from_errno(utf8_lossy(shown.native()));
  if (std::optional<Distrust> why = distrust(info, true)) {
    struct stat key {};
    const bool keyless = ::fstatat(folder.get(), kKeyName, &key, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    // No key there: nothing counts, and nothing is to be said yet (unless
    // asked whether one could be made).
    if (keyless && !make && !(probe && info.st_uid != ::geteuid())) return folder;
    if (!keyless || info.st_uid != ::geteuid() ||
        ::fchmod(folder.get(), info.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
      refuse_key(shown, *why, true);
    }
  }
  return folder;
}

/// The key in the opened key folder, absent when there is none; one that is
/// not a key rux wrote throws, and one that is no regular file of the
/// user's own that no one else may read or write is refused (refuse_key).
std::optional<Key> read_key(int folder, const fs::path& shown) {
  UniqueFd file = open_regular_file(folder, kKeyName);
  if (!file.valid()) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP || errno == EINVAL || errno == EISDIR) {
      refuse_key(shown / kKeyName, Distrust{messages::lookup_message("files.mark_key_why.not_regular_file")}, false);
    }
    throw IoError::from_errno(utf8_lossy((shown / kKeyName).native()));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw IoError::from_errno(utf8_lossy((shown / kKeyName).native()));
  if (std::optional<Distrust> why = distrust(info, false)) refuse_key(shown / kKeyName, *why, false);
  std::optional<std::string> text = read_to_end(file.get(), 256);
  std::optional<Key> key = text ? parse_key(*text) : std::nullopt;
  if (!key) {
    throw IoError(fmt::format("{} is not the key rux keeps for its marks", utf8_lossy((shown / kKeyName).native())),
                  std::make_error_code(std::errc::invalid_argument));
  }
  return key;
}

/// The key, made when there is none: written whole under a temporary name
/// of this attempt's own (process, thread, random bytes) and linked into
/// place, so any number of threads and runs at once agree on one key.
Key make_or_read_key() {
  fs::path shown;
  UniqueFd folder = open_key_folder(true, shown);
  if (std::optional<Key> key = read_key(folder.get(), shown)) return *key;
  Key key{};
  random_bytes(key.data(), key.size());
  std::array<unsigned char, 8> tag{};
  random_bytes(tag.data(), tag.size());
  const std::string temporary = fmt::format(".{}.tmp-{}-{}-{}", kKeyName, static_cast<long>(::getpid()),
                                            static_cast<long>(::gettid()), hex(tag.data(), tag.size()));
  int fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError::from_errno(utf8_lossy((shown / temporary).native()));
  UniqueFd file(fd);
  int linked = -1;
  try {
    write_all(file.get(), hex(key.data(), key.size()) + "\n");
    if (::fsync(file.get()) != 0) throw IoError::from_errno();
    file.close();
    linked = ::linkat(folder.get(), temporary.c_str(), folder.get(), kKeyName, 0);
    const int error = errno;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    if (linked != 0 && error != EEXIST) {
      errno = error;
      throw IoError::from_errno(utf8_lossy((shown / kKeyName).native()));
    }
  } catch (...) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    throw;
  }
  ::fsync(folder.get());
  if (linked == 0) return key;
  // Another run or thread made it first: its key is the one.
  if (std::optional<Key> theirs = read_key(folder.get(), shown)) return *theirs;
  throw IoError(fmt::format("{} went away while it was made", utf8_lossy((shown / kKeyName).native())));
}

std::optional<Key> existing_key() {
  fs::path shown;
  UniqueFd folder = open_key_folder(false, shown);
  return read_key(folder.get(), shown);
}

/// What the seal covers (`subject`: the kind and the opened folder's
/// identity), what a mark of the first form covered (`first_form`) and
/// whether such a mark still counts here, and the folder's real path, which
/// the mark names.
struct Identity {
  std::string subject;
  std::string first_form;
  bool first_form_counts = false;
  std::string path;
};

/// The folder's identity as the seal covers it, for any kind (identity of one).
struct FolderIdentity {
  std::string common;  ///< the real path, device, inode and birth time, a line each
  std::string generation;
  bool has_birth = false;
  bool has_generation = false;
  std::string path;
};

FolderIdentity folder_identity(int folder) {
  struct statx st {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) throw IoError::from_errno();
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  std::string real(4096, '\0');
  ssize_t n = ::readlink(link, real.data(), real.size());
  if (n < 0) throw IoError::from_errno("Cannot tell the folder's path");
  if (static_cast<std::size_t>(n) >= real.size()) throw IoError("Cannot tell the folder's path: it is too long");
  real.resize(static_cast<std::size_t>(n));
  const bool has_birth = (st.stx_mask & STATX_BTIME) != 0;
  const std::string birth = has_birth ? fmt::format("{}.{}", st.stx_btime.tv_sec, st.stx_btime.tv_nsec) : "-";
  // The inode's generation: a new one each time the file system gives the
  // inode number out again (ext4, XFS, btrfs keep one).
  unsigned int generation = 0;
  const bool has_generation = ::ioctl(folder, FS_IOC_GETVERSION, &generation) == 0;
  FolderIdentity found;
  found.common = fmt::format("{}\n{}:{}\n{}\n{}\n", real, st.stx_dev_major, st.stx_dev_minor, st.stx_ino, birth);
  found.generation = has_generation ? fmt::format("{}", generation) : std::string("-");
  found.has_birth = has_birth;
  found.has_generation = has_generation;
  found.path = std::move(real);
  return found;
}

Identity identity_as(const FolderIdentity& folder, std::string_view kind) {
  const std::string common = fmt::format("{}\n{}", kind, folder.common);
  Identity found;
  found.subject = fmt::format("rux mark 2\n{}{}\n", common, folder.generation);
  // A mark of the first form (no generation) still counts where it tells a
  // reused inode as well as the second: where the file system keeps the
  // birth time, or keeps no generation either.
  found.first_form = fmt::format("rux mark 1\n{}", common);
  found.first_form_counts = folder.has_birth || !folder.has_generation;
  found.path = folder.path;
  return found;
}

Identity identity(int folder, std::string_view kind) { return identity_as(folder_identity(folder), kind); }

std::string seal_of(const Key& key, std::string_view subject) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(subject.data()), subject.size(), digest, &length) == nullptr) {
    throw IoError("Cannot compute the seal of a mark");
  }
  return hex(digest, length);
}

/// Whether the seal found is the one expected (compared in constant time).
bool same_seal(std::string_view found, const std::string& expected) {
  if (found.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(found[i] ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace

std::optional<fs::path> key_folder() noexcept {
  try {
    if (std::optional<fs::path> data = user_dirs::local_data()) return *data / kKeyFolder;
  } catch (...) {
  }
  return std::nullopt;
}

std::string mark_text(int folder, std::string_view kind) {
  Key key{};
  try {
    key = make_or_read_key();
  } catch (const UntrustedKey& refused) {
    warn_once(refused);
    throw;
  }
  const Identity found = identity(folder, kind);
  return fmt::format("{}folder: {}\n{}{}\n", kFirstLine, found.path, kSealField, seal_of(key, found.subject));
}

Seal check(int folder, std::string_view kind, std::string_view text) noexcept {
  return check(folder, std::span<const std::string_view>(&kind, 1), text, nullptr);
}

Seal check(int folder, std::span<const std::string_view> kinds, std::string_view text, std::size_t* which) noexcept {
  try {
    if (text.size() > kMaxMarkBytes) return Seal::not_sealed;
    // What the releases before the seal wrote into every folder they made.
    if (text == kFirstLine) return Seal::unsealed;
    std::size_t at = text.find(std::string("\n").append(kSealField));
    if (at == std::string_view::npos) return Seal::not_sealed;
    std::string_view found = text.substr(at + 1 + kSealField.size());
    if (std::size_t end = found.find('\n'); end != std::string_view::npos) found = found.substr(0, end);
    std::optional<Key> key;
    try {
      key = existing_key();
    } catch (const UntrustedKey& refused) {
      warn_once(refused);
      return Seal::key_unusable;
    }
    if (!key) return Seal::not_sealed;
    const FolderIdentity folder_here = folder_identity(folder);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const Identity here = identity_as(folder_here, kinds[i]);
      Seal seal = Seal::sealed;
      if (!same_seal(found, seal_of(*key, here.subject))) {
        if (!same_seal(found, seal_of(*key, here.first_form))) continue;
        seal = here.first_form_counts ? Seal::sealed : Seal::earlier_form;
      }
      if (which != nullptr) *which = i;
      return seal;
    }
    return Seal::not_sealed;
  } catch (...) {
    return Seal::not_sealed;
  }
}

bool seals(int folder, std::string_view kind, std::string_view text) noexcept {
  return check(folder, kind, text) == Seal::sealed;
}

std::optional<KeyTrouble> key_trouble() noexcept {
  try {
    fs::path shown;
    UniqueFd folder = open_key_folder(false, shown, true);
    (void)read_key(folder.get(), shown);
  } catch (const UntrustedKey& refused) {
    try {
      return refused.trouble();
    } catch (...) {
    }
  } catch (...) {
  }
  return std::nullopt;
}

void refuse_unusable_key() {
  if (std::optional<KeyTrouble> trouble = key_trouble()) {
    warned = true;
    throw UntrustedKey(std::move(*trouble));
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw IoError("Cannot compute a SHA-256 digest");
  }
  return hex(digest, length);
}

std::optional<std::string> read_mark(int folder, const char* name) noexcept {
  try {
    UniqueFd file = open_regular_file(folder, name);
    if (!file.valid()) return std::nullopt;
    return read_to_end(file.get(), kMaxMarkBytes);
  } catch (...) {
    return std::nullopt;
  }
}

#ifdef RUX_TESTING
namespace testing {
void warn_again() { warned = false; }
}  // namespace testing
#endif

}  // namespace rux::files::seal
