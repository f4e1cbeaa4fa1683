#pragma once
// Downloads of one file into a folder with up to three attempts and progress
// messages, and the SHA-256 check of a downloaded file.
//
// A download streams the body to disk in blocks of at most 1 MiB (written at
// least every 100 ms while data arrives), sends one progress message per
// written block on the optional channel, and fails an
// attempt that receives no byte for 60 s, so that a stalled server is retried
// like any other failure. There is no total time limit. The waits before the
// second and third attempts are 2 s and 4 s. Each attempt writes a new file
// (".rux-download-*.part" in the same folder) and renames it over the
// destination when it ends, so whatever was there before, a symbolic link
// included, is replaced and never written through. A failed attempt leaves
// its partial file at the destination; the next one starts again from empty.
// A verified download (download_file_verified) renames its file into place
// only once its checksum matches, never leaves a partial file, and may be
// told to replace nothing; so does a whole download (download_file_whole),
// which knows no checksum.
//
// Blocking; calls share nothing and may run on several threads
// (download_file_with_digest hashes on one thread of its own).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"

namespace rux {

/// One progress message of a download, or of the tool-installation loop.
struct DownloadProgress {
  enum class Kind {
    Start,          ///< url: work on one tool's archive begins
    Progress,       ///< received, total: a chunk was written; the length was declared
    Downloaded,     ///< url: the archive at this address was downloaded
    Verified,       ///< url: the checksum matched, or the tool is already installed
    Extracted,      ///< url, destination: the archive was unpacked into the folder
    ProgressBytes,  ///< received: a chunk was written; no length was declared
    Complete,       ///< one download finished, or one tool is done
    Error,          ///< message: a failure and its text
  };

  Kind kind = Kind::Complete;
  std::string url;
  std::string destination;
  std::string message;
  std::uint64_t received = 0;
  std::uint64_t total = 0;

  static DownloadProgress start(std::string url);
  static DownloadProgress progress(std::uint64_t received, std::uint64_t total);
  static DownloadProgress downloaded(std::string url);
  static DownloadProgress verified(std::string url);
  static DownloadProgress extracted(std::string url, std::string destination);
  static DownloadProgress progress_bytes(std::uint64_t received);
  static DownloadProgress complete();
  static DownloadProgress error(std::string message);

  bool operator==(const DownloadProgress&) const = default;
  /// The variant with its payload: Start("url"), Progress(10, 20), Complete, ...
  std::string debug_form() const;
};

using DownloadSender = Sender<DownloadProgress>;

/// The last component of the address read as a "/"-separated path, without
/// its query and fragment (a trailing "/" ignored); absent for an empty
/// address or one whose last component is "..".
std::optional<std::string> file_name_from_url(const std::string& url);

/// download_file_and_rename with the file name from the address and 3 attempts.
void download_file(const std::string& url, const std::string& destination_folder,
                   std::optional<DownloadSender> sender);

/// download_file that also returns the SHA-256 of the stored file as 64
/// lower-case hexadecimal digits, computed from the received blocks as they
/// are written (on a thread of its own), so the file is not read again.
std::string download_file_with_digest(const std::string& url, const std::string& destination_folder,
                                      std::optional<DownloadSender> sender);

/// Downloads the address into destination_folder/file_name (file_name: the
/// given one, else file_name_from_url, else "file"). The folder must exist.
/// Up to max_attempts attempts (0 counts as 1), waiting 2^(n-1) s before
/// attempt n. After the last failed attempt an Error message "All {} attempts
/// failed for {}: {}" is sent and the last attempt's error is thrown:
/// rux::IoError, with the file system's code for file failures, or without a
/// system code for network failures and "HTTP error: {code} {reason}" (the
/// catalogue's "install.download.http_error", in the language chosen).
/// Messages: Progress (or ProgressBytes when no length was declared) per block written,
/// then Complete; a receiver that is gone fails the attempt with "Failed to
/// send progress: sending on a closed channel".
void download_file_and_rename(const std::string& url, const std::string& destination_folder,
                              std::optional<DownloadSender> sender, std::optional<std::string> file_name,
                              std::uint32_t max_attempts);

/// Whether a verified download may replace an entry at its place.
enum class DownloadReplace {
  anything,  ///< a file or link there is replaced (never written through)
  nothing,   ///< the file goes only where nothing is
};

/// A download that arrived whole and was not put in its place.
class DownloadNotPlaced : public Error {
 public:
  enum class Why {
    checksum,    ///< its SHA-256 is not the expected one: "Downloaded file is corrupted"
    in_the_way,  ///< DownloadReplace::nothing and an entry is there: "{path} is in the way"
  };
  DownloadNotPlaced(Why why, const std::string& message) : Error(message), why_(why) {}
  Why why() const noexcept { return why_; }

 private:
  Why why_;
};

/// download_file for a file whose SHA-256 is known (3 attempts, the file
/// name from the address): each attempt writes a part file beside the
/// destination, which is renamed into place only once the body arrived
/// whole and its SHA-256 is `expected_sha256` (see sha256_text_matches). A
/// failed attempt leaves no file: its part file is removed, and the last
/// attempt's error is thrown as download_file throws it. A body with another
/// digest is removed and DownloadNotPlaced (checksum) is thrown without a
/// further attempt; so is DownloadNotPlaced (in_the_way) when `replace` is
/// DownloadReplace::nothing and an entry is at the destination, which stays as it
/// is. Complete is sent in both cases: the body arrived whole.
void download_file_verified(const std::string& url, const std::string& destination_folder,
                            std::optional<DownloadSender> sender, const std::string& expected_sha256,
                            DownloadReplace replace);

/// How a whole download (download_file_whole) ended.
enum class WholeDownload {
  placed,      ///< the downloaded file is at the destination
  same_there,  ///< a file holding the downloaded bytes was there and stays as it is
};

/// download_file for a file whose digest is not known that must never be
/// seen half (3 attempts, the file name from the address): each attempt
/// writes a part file beside the destination, which is renamed into place
/// only once the body arrived whole. A failed attempt leaves no file: its
/// part file is removed, and the last attempt's error is thrown as
/// download_file throws it. With DownloadReplace::nothing the file goes only
/// where nothing is: a regular file there (no link) holding exactly the
/// downloaded bytes stays as it is (same_there); any other entry there
/// stays too, and DownloadNotPlaced (in_the_way) is thrown without a further
/// attempt. Complete is sent in each of these cases.
WholeDownload download_file_whole(const std::string& url, const std::string& destination_folder,
                                  std::optional<DownloadSender> sender, DownloadReplace replace);

/// Whether the file's SHA-256 is `expected`, 64 hexadecimal digits in
/// either case (see sha256_text_matches). False when the file cannot be
/// seen; throws rux::IoError when it can be seen but not read (a folder, for
/// example).
bool verify_file_checksum(const std::string& expected, const std::string& path);

/// Whether the expected digest text names `digest` (64 lower-case
/// hexadecimal digits): the same length and digits, letters in either case.
/// Nothing is trimmed.
bool sha256_text_matches(std::string_view expected, std::string_view digest);

#ifdef RUX_TESTING
namespace testing {
/// Replaces the wait before a retry (the product sleeps); an empty function
/// restores the sleep. Test builds only.
void set_download_retry_wait(std::function<void(std::chrono::milliseconds)> wait);
/// Replaces the 60 s after which an attempt that receives nothing fails;
/// zero restores it. Test builds only.
void set_download_stall_timeout(std::chrono::seconds timeout);
}  // namespace testing
#endif

}  // namespace rux
