#include "lib/network/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/outside_content.hpp"
#include "lib/network/http.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"

namespace rux {
namespace {

constexpr std::string_view kDownloadLog = "rux::download";
/// Read block of the checksum: large enough that the digest, not the system
/// calls, sets the pace.
constexpr std::size_t kChecksumBlock = 1024 * 1024;
constexpr std::chrono::seconds kStallTimeout{60};
/// Received bytes are written (and reported) in blocks of this size, or
/// after this long, whichever comes first.
constexpr std::size_t kWriteBlock = 1024 * 1024;
constexpr std::chrono::milliseconds kWriteInterval{100};
/// libcurl's receive buffer: at its default 16 KiB a fast transfer costs a
/// system call and a callback per 16 KiB.
constexpr std::size_t kReceiveBuffer = 512 * 1024;
/// Written blocks waiting for the checksum thread, at most.
constexpr std::size_t kMaxHashQueue = 4;

struct Tuning {
  std::mutex mutex;
  std::function<void(std::chrono::milliseconds)> wait;
  std::chrono::seconds stall{0};
};

Tuning& tuning() {
  static Tuning instance;
  return instance;
}

/// The wait before a retry; an interruption ends it at once, and the
/// thread stops there (interrupt::hold_if_interrupted).
void retry_wait(std::chrono::milliseconds delay) {
  std::function<void(std::chrono::milliseconds)> wait;
  {
    std::lock_guard lock(tuning().mutex);
    wait = tuning().wait;
  }
  if (wait) {
    wait(delay);
  } else {
    const auto end = std::chrono::steady_clock::now() + delay;
    for (auto now = std::chrono::steady_clock::now(); now < end && !interrupt::interrupted();
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
  }
  interrupt::hold_if_interrupted();
}

std::chrono::seconds stall_timeout() {
  std::lock_guard lock(tuning().mutex);
  return tuning().stall.count() > 0 ? tuning().stall : kStallTimeout;
}

constexpr std::string_view kClosedChannel = "sending on a closed channel";

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext new_sha256() {
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw IoError("Cannot start SHA-256 digest");
  return ctx;
}

/// The digest as 64 lower-case hexadecimal digits.
std::string finish_sha256(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw IoError("Cannot finish SHA-256 digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

/// The SHA-256 of the blocks handed to it, computed on a thread of its own
/// while the download goes on. At most kMaxHashQueue blocks wait; a caller
/// handing over more waits for the thread.
class BackgroundSha256 {
 public:
  BackgroundSha256() : ctx_(new_sha256()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      throw IoError(fmt::format("Failed to start the checksum thread: {}", e.what()));
    }
  }
  ~BackgroundSha256() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  /// Takes the block; returns an empty buffer to fill next (one the thread
  /// is done with, when there is one).
  std::string add(std::string block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kMaxHashQueue; });
    queue_.push_back(std::move(block));
    std::string next;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
    return next;
  }

  /// Waits for every block handed over and returns the digest in hexadecimal.
  std::string finish() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stopped_; });
    return finish_sha256(ctx_.get());
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      std::string block = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      changed_.notify_all();
      EVP_DigestUpdate(ctx_.get(), block.data(), block.size());
      block.clear();
      lock.lock();
      if (spare_.size() < kMaxHashQueue) spare_.push_back(std::move(block));
    }
    stopped_ = true;
    lock.unlock();
    changed_.notify_all();
  }

  DigestContext ctx_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

/// The process id in a part file's name ".rux-download-{pid}-{n}.part".
std::optional<pid_t> part_file_writer(std::string_view name) {
  constexpr std::string_view prefix = ".rux-download-", suffix = ".part";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
  for (char c : rest.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return pid;
}

/// Removes the part files in `folder` that a download ended without a
/// chance to clean up left behind (the process was killed): only a regular
/// file named like ours whose writer is gone (no such process, and no one
/// holds the lock every writer keeps on its part file). Failures only warn.
void remove_stale_part_files(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = part_file_writer(name);
    if (!pid || *pid == ::getpid()) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    UniqueFd file(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(it->path().c_str()) == 0) {
      log::info(kDownloadLog, "Removed the unfinished download {} of an earlier run", it->path().string());
    } else {
      log::warn(kDownloadLog, "Cannot remove the unfinished download {}: {}", it->path().string(),
                std::strerror(errno));
    }
  }
}

/// A new, empty file beside `destination` (mode 0666 less the umask) that
/// the download fills and then renames into place, so that nothing already
/// at the destination (a symbolic link included) is written through. The
/// file stays locked (flock) while it is open, so another run can tell it
/// from one left behind.
std::pair<std::string, UniqueFd> create_part_file(const std::string& destination) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path folder = std::filesystem::path(destination).parent_path();
  remove_stale_part_files(folder.empty() ? std::filesystem::path(".") : folder);
  for (int tries = 0;; ++tries) {
    std::string path =
        (folder / fmt::format(".rux-download-{}-{}.part", ::getpid(), counter.fetch_add(1))).string();
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) {
      ::flock(file.get(), LOCK_EX | LOCK_NB);
      return {path, std::move(file)};
    }
    if (errno != EEXIST || tries >= 100) throw IoError::from_errno();
  }
}

/// Renames the finished (or, after a failure, partial) file into place; the
/// part file is removed when that fails.
void move_into_place(const std::string& part, const std::string& destination) {
  if (::rename(part.c_str(), destination.c_str()) == 0) return;
  IoError error = IoError::from_errno();
  ::unlink(part.c_str());
  throw error;
}

std::optional<std::uint64_t> content_length(const http::Response& head) {
  auto value = head.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  auto text = std::string_view(*value);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

/// Where a download that arrives whole before it is placed may go
/// (download_file_verified, download_file_whole).
struct Placement {
  std::optional<std::string> expected_sha256;  ///< of a verified download
  DownloadReplace replace = DownloadReplace::anything;
  /// With DownloadReplace::nothing: a regular file there holding the
  /// downloaded bytes stays and counts as placed; set when it did.
  bool* found_same = nullptr;
};

/// Renames the part file to the destination only where nothing is; the
/// part file is removed when that fails.
void move_into_empty_place(const std::string& part, const std::string& destination) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the no-replace rename.
    struct stat there {};
    if (::lstat(destination.c_str(), &there) == 0) {
      error = EEXIST;
    } else if (::rename(part.c_str(), destination.c_str()) == 0) {
      return;
    } else {
      error = errno;
    }
  }
  ::unlink(part.c_str());
  if (error == EEXIST) {
    throw DownloadNotPlaced(DownloadNotPlaced::Why::in_the_way, fmt::format("{} is in the way", destination));
  }
  throw IoError::from_code(std::error_code(error, std::system_category()));
}

/// The failure of an answer that is no success: "HTTP error: {code}
/// {reason}" (the catalogue's "install.download.http_error"; the status line's
/// code and reason phrase, the protocol's own words, as they are).
std::string http_error_text(long status) {
  return messages::lookup_message("install.download.http_error", {{"code", http::status_text(status)}});
}

/// One attempt: GET the address and stream the body into a new file that
/// replaces the destination when the attempt ends (with what arrived, also
/// after a failure).
class DownloadAttempt {
 public:
  DownloadAttempt(const std::string& url, const std::string& destination, const std::optional<DownloadSender>& sender,
                  bool hashing, const Placement* placement)
      : url_(url),
        destination_(destination),
        sender_(sender),
        hashing_(hashing || placement != nullptr),
        placement_(placement) {}

  /// Returns the SHA-256 of the body when hashing, else "".
  std::string run() {
    http::Request request;
    request.url = url_;
    request.options.low_speed = http::LowSpeedLimit{1, stall_timeout()};
    request.options.receive_buffer = kReceiveBuffer;
    http::Handlers handlers;
    handlers.on_head = [this](const http::Response& head) { return start_file(head); };
    handlers.on_body = [this](std::string_view chunk) { return take_chunk(chunk); };
    // An interruption ends the transfer at its next step.
    handlers.keep_going = [] { return !interrupt::interrupted(); };

    http::Response response;
    try {
      response = http::perform(request, handlers);
    } catch (const HttpError& e) {
      // Stopped by an interruption: nothing more is written (the part file
      // goes with the interruption), and no failure is reported.
      interrupt::hold_if_interrupted();
      keep_partial();
      if (local_failure_) throw *local_failure_;
      if (failed_status_ != 0) throw IoError(http_error_text(failed_status_));
      throw IoError(e.what());
    }
    // Nothing of a transfer an interruption came during goes into place.
    interrupt::hold_if_interrupted();
    if (local_failure_) {
      keep_partial();
      throw *local_failure_;
    }
    if (response.status < 200 || response.status > 299) {
      keep_partial();
      throw IoError(http_error_text(response.status));
    }
    return finish();
  }

 private:
  /// The head arrived: nothing is touched unless the server answered with
  /// success; then the part file (and the checksum thread) start.
  bool start_file(const http::Response& head) {
    if (interrupt::interrupted()) return false;
    if (head.status < 200 || head.status > 299) {
      failed_status_ = head.status;
      return false;
    }
    declared_ = content_length(head);
    if (!declared_) {
      log::debug(kDownloadLog, "No Content-Length header for {}; progress will be indeterminate",
                 log::redact_url_passwords(url_));
    }
    log::debug(kDownloadLog, "Downloading {} to {}", log::redact_url_passwords(url_), destination_);
    try {
      auto [path, fd] = create_part_file(destination_);
      part_ = path;
      part_cleanup_.emplace(part_);
      file_.emplace(std::move(fd));
      if (hashing_) hash_.emplace();
    } catch (const IoError& e) {
      local_failure_ = e;
      return false;
    }
    return true;
  }

  // Received bytes are written in blocks, and each written block is reported
  // with one message and handed to the checksum thread: a system call plus a
  // message per received piece would cost more than the transfer. A block is
  // written when it is full or when it has waited long enough for a slow
  // transfer's progress to show.
  bool take_chunk(std::string_view chunk) {
    if (interrupt::interrupted()) return false;
    if (chunk.empty()) return true;
    if (pending_.capacity() < kWriteBlock) pending_.reserve(kWriteBlock);
    received_ += chunk.size();
    pending_.append(chunk);
    if (pending_.size() >= kWriteBlock || std::chrono::steady_clock::now() - last_write_ >= kWriteInterval) {
      return write_pending();
    }
    return true;
  }

  /// Writes the waiting block, hands it to the checksum and reports it.
  /// False (with local_failure_ set) when the file or the channel failed.
  bool write_pending() {
    if (pending_.empty()) return true;
    try {
      write_all(file_->get(), pending_);
    } catch (const IoError& e) {
      local_failure_ = e;
      return false;
    }
    if (hash_) {
      pending_ = hash_->add(std::move(pending_));
    } else {
      pending_.clear();
    }
    last_write_ = std::chrono::steady_clock::now();
    if (sender_) {
      auto message =
          declared_ ? DownloadProgress::progress(received_, *declared_) : DownloadProgress::progress_bytes(received_);
      if (!sender_->send(std::move(message))) {
        local_failure_ = IoError(fmt::format("Failed to send progress: {}", kClosedChannel));
        return false;
      }
    }
    return true;
  }

  /// After a failure what arrived is kept at the destination; of a verified
  /// or whole download nothing is kept.
  void keep_partial() {
    if (!file_) return;
    if (placement_ != nullptr) {
      file_->reset();
      ::unlink(part_.c_str());
      part_cleanup_.reset();
      return;
    }
    if (!local_failure_) write_pending();
    file_->reset();
    try {
      move_into_place(part_, destination_);
    } catch (const IoError& e) {
      log::warn(kDownloadLog, "Cannot keep the partial download {}: {}", destination_, e.what());
    }
    part_cleanup_.reset();
  }

  /// The transfer succeeded: the last block is written, the file closed and
  /// renamed into place, and the completion reported.
  std::string finish() {
    if (!file_) throw IoError("The server's answer had no head", std::make_error_code(std::errc::protocol_error));
    if (!write_pending()) {
      keep_partial();
      throw *local_failure_;
    }
    try {
      file_->close();
    } catch (const IoError&) {
      ::unlink(part_.c_str());
      part_cleanup_.reset();
      throw;
    }
    if (placement_ != nullptr) return place_whole();
    move_into_place(part_, destination_);
    part_cleanup_.reset();
    std::string digest = hash_ ? hash_->finish() : std::string();
    send_complete();
    return digest;
  }

  void send_complete() {
    if (sender_ && !sender_->send(DownloadProgress::complete())) {
      log::warn(kDownloadLog, "Failed to send completion: {}", kClosedChannel);
    }
  }

  /// The whole body is in the closed part file: it goes into place when its
  /// digest is the expected one (of a verified download), else it goes.
  std::string place_whole() {
    std::string digest = hash_->finish();
    if (placement_->expected_sha256 && !sha256_text_matches(*placement_->expected_sha256, digest)) {
      ::unlink(part_.c_str());
      part_cleanup_.reset();
      send_complete();
      throw DownloadNotPlaced(DownloadNotPlaced::Why::checksum, "Downloaded file is corrupted");
    }
    if (placement_->found_same != nullptr && placement_->replace == DownloadReplace::nothing &&
        files::same_file_contents(part_, destination_)) {
      // The file there holds these bytes: it stays as it is.
      ::unlink(part_.c_str());
      part_cleanup_.reset();
      *placement_->found_same = true;
      send_complete();
      return digest;
    }
    try {
      if (placement_->replace == DownloadReplace::nothing) {
        move_into_empty_place(part_, destination_);
      } else {
        move_into_place(part_, destination_);
      }
    } catch (const DownloadNotPlaced&) {
      part_cleanup_.reset();
      send_complete();
      throw;
    } catch (...) {
      part_cleanup_.reset();
      throw;
    }
    part_cleanup_.reset();
    send_complete();
    return digest;
  }

  const std::string& url_;
  const std::string& destination_;
  const std::optional<DownloadSender>& sender_;
  const bool hashing_;
  const Placement* placement_;  ///< of a verified download, else none

  std::optional<UniqueFd> file_;
  std::string part_;
  std::optional<interrupt::CleanupPath> part_cleanup_;  ///< removed with the part file when interrupted
  std::optional<BackgroundSha256> hash_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t received_ = 0;
  long failed_status_ = 0;
  std::optional<IoError> local_failure_;  ///< a file or channel failure that stopped the transfer
  std::string pending_;                   ///< received bytes not yet written
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
};

std::string attempt_download(const std::string& url, const std::string& destination,
                             const std::optional<DownloadSender>& sender, bool hashing, const Placement* placement) {
  return DownloadAttempt(url, destination, sender, hashing, placement).run();
}

}  // namespace

// --- DownloadProgress ---------------------------------------------------------

DownloadProgress DownloadProgress::start(std::string url) {
  DownloadProgress p;
  p.kind = Kind::Start;
  p.url = std::move(url);
  return p;
}
DownloadProgress DownloadProgress::progress(std::uint64_t received, std::uint64_t total) {
  DownloadProgress p;
  p.kind = Kind::Progress;
  p.received = received;
  p.total = total;
  return p;
}
DownloadProgress DownloadProgress::downloaded(std::string url) {
  DownloadProgress p;
  p.kind = Kind::Downloaded;
  p.url = std::move(url);
  return p;
}
DownloadProgress DownloadProgress::verified(std::string url) {
  DownloadProgress p;
  p.kind = Kind::Verified;
  p.url = std::move(url);
  return p;
}
DownloadProgress DownloadProgress::extracted(std::string url, std::string destination) {
  DownloadProgress p;
  p.kind = Kind::Extracted;
  p.url = std::move(url);
  p.destination = std::move(destination);
  return p;
}
DownloadProgress DownloadProgress::progress_bytes(std::uint64_t received) {
  DownloadProgress p;
  p.kind = Kind::ProgressBytes;
  p.received = received;
  return p;
}
DownloadProgress DownloadProgress::complete() { return DownloadProgress{}; }
DownloadProgress DownloadProgress::error(std::string message) {
  DownloadProgress p;
  p.kind = Kind::Error;
  p.message = std::move(message);
  return p;
}

std::string DownloadProgress::debug_form() const {
  switch (kind) {
    case Kind::Start:
      return "Start(" + debug_quote(url) + ")";
    case Kind::Progress:
      return fmt::format("Progress({}, {})", received, total);
    case Kind::Downloaded:
      return "Downloaded(" + debug_quote(url) + ")";
    case Kind::Verified:
      return "Verified(" + debug_quote(url) + ")";
    case Kind::Extracted:
      return "Extracted(" + debug_quote(url) + ", " + debug_quote(destination) + ")";
    case Kind::ProgressBytes:
      return fmt::format("ProgressBytes({})", received);
    case Kind::Complete:
      return "Complete";
    case Kind::Error:
      return "Error(" + debug_quote(message) + ")";
  }
  return "Complete";
}

// --- downloads ----------------------------------------------------------------

namespace {
std::string download_with_attempts(const std::string& url, const std::string& destination_folder,
                                   std::optional<DownloadSender> sender, std::optional<std::string> file_name,
                                   std::uint32_t max_attempts, bool hashing, const Placement* placement = nullptr);
}  // namespace

std::optional<std::string> file_name_from_url(const std::string& given) {
  // The query and the fragment name no file: "a.zip?token=1" is "a.zip".
  std::string url = given.substr(0, given.find_first_of("?#"));
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= url.size()) {
    auto end = url.find('/', start);
    if (end == std::string::npos) end = url.size();
    std::string part = url.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

void download_file(const std::string& url, const std::string& destination_folder,
                   std::optional<DownloadSender> sender) {
  download_file_and_rename(url, destination_folder, std::move(sender), std::nullopt, 3);
}

std::string download_file_with_digest(const std::string& url, const std::string& destination_folder,
                                     std::optional<DownloadSender> sender) {
  return download_with_attempts(url, destination_folder, std::move(sender), std::nullopt, 3, true);
}

void download_file_and_rename(const std::string& url, const std::string& destination_folder,
                              std::optional<DownloadSender> sender, std::optional<std::string> file_name,
                              std::uint32_t max_attempts) {
  download_with_attempts(url, destination_folder, std::move(sender), std::move(file_name), max_attempts, false);
}

void download_file_verified(const std::string& url, const std::string& destination_folder,
                            std::optional<DownloadSender> sender, const std::string& expected_sha256,
                            DownloadReplace replace) {
  const Placement placement{expected_sha256, replace};
  download_with_attempts(url, destination_folder, std::move(sender), std::nullopt, 3, true, &placement);
}

WholeDownload download_file_whole(const std::string& url, const std::string& destination_folder,
                                  std::optional<DownloadSender> sender, DownloadReplace replace) {
  bool found_same = false;
  const Placement placement{std::nullopt, replace, &found_same};
  download_with_attempts(url, destination_folder, std::move(sender), std::nullopt, 3, true, &placement);
  return found_same ? WholeDownload::same_there : WholeDownload::placed;
}

namespace {

std::string download_with_attempts(const std::string& url, const std::string& destination_folder,
                                   std::optional<DownloadSender> sender, std::optional<std::string> file_name,
                                   std::uint32_t max_attempts, bool hashing, const Placement* placement) {
  if (max_attempts == 0) max_attempts = 1;
  std::string name = file_name ? *file_name : file_name_from_url(url).value_or("file");
  std::string destination = (std::filesystem::path(destination_folder) / name).string();
  std::string shown_url = log::redact_url_passwords(url);

  std::optional<IoError> last_error;
  for (std::uint32_t attempt = 1; attempt <= max_attempts; ++attempt) {
    // Once an interruption has begun no attempt starts.
    interrupt::hold_if_interrupted();
    if (attempt > 1) {
      auto delay = std::chrono::milliseconds(1000LL << (attempt - 1 > 20 ? 20 : attempt - 1));
      log::info(
          kDownloadLog, "{}",
          messages::lookup_message("install.download.retry",
                                   {{"current", attempt},
                                    {"total", max_attempts},
                                    {"url", shown_url},
                                    {"seconds", fmt::format("{:.1f}", std::chrono::duration<double>(delay).count())}}));
      retry_wait(delay);
    }
    try {
      return attempt_download(url, destination, sender, hashing, placement);
    } catch (const IoError& e) {
      // A transfer an interruption cut short did not fail: nothing follows it.
      interrupt::hold_if_interrupted();
      log::warn(kDownloadLog, "{}",
                messages::lookup_message("install.download.attempt_failed",
                                         {{"current", attempt},
                                          {"total", max_attempts},
                                          {"url", shown_url},
                                          {"error", log::redact_url_passwords(e.what())}}));
      last_error = e;
    }
  }
  if (sender) {
    sender->send(DownloadProgress::error(
        fmt::format("All {} attempts failed for {}: {}", max_attempts, shown_url,
                    log::redact_url_passwords(last_error->what()))));
  }
  throw *last_error;
}

}  // namespace

// --- checksum -----------------------------------------------------------------

bool verify_file_checksum(const std::string& expected, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  UniqueFd file = open_file(path, O_RDONLY);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  DigestContext ctx = new_sha256();
  ReadBuffer buffer(kChecksumBlock);
  read_to_end(file.get(), buffer.span(),
              [&](std::string_view piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); });
  return sha256_text_matches(expected, finish_sha256(ctx.get()));
}

bool sha256_text_matches(std::string_view expected, std::string_view digest) {
  if (expected.size() != digest.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != digest[i]) return false;
  }
  return true;
}

#ifdef RUX_TESTING
namespace testing {
void set_download_retry_wait(std::function<void(std::chrono::milliseconds)> wait) {
  std::lock_guard lock(tuning().mutex);
  tuning().wait = std::move(wait);
}
void set_download_stall_timeout(std::chrono::seconds timeout) {
  std::lock_guard lock(tuning().mutex);
  tuning().stall = timeout;
}
}  // namespace testing
#endif

}  // namespace rux
