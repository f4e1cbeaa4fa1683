#pragma once
// The one HTTP layer of rux, over libcurl. Every network caller (metadata
// fetches, downloads, the git transport, mirror probes, usage statistics)
// goes through it.
//
// Blocking and thread-safe: each call builds its own transfer on the calling
// thread; nothing is shared between calls. TLS peer and host verification
// are always on. Only http and https are spoken, also after a redirect.
//
// Failures of the transfer (name resolution, connection, TLS, time-out,
// too many redirects, a callback that stopped it) throw rux::HttpError with
// curl's text; a body past Options::max_body_bytes throws one with our own
// text. An answer with an error status is not a failure: callers look
// at Response::status.
//
// The caller's handlers (Handlers) run inside libcurl's callbacks. One that
// throws stops the transfer; the exception is kept, the transfer is ended and
// cleaned up, and perform rethrows that exception unchanged (not an
// HttpError). A handler may therefore throw the error its caller should see.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace rux {

/// A transfer that failed. what() is curl's description of the failure.
class HttpError : public Error {
 public:
  enum class Kind {
    Transport,  ///< resolution, connection, TLS, protocol or any other transfer failure
    Timeout,    ///< the connect time-out, the total time-out or the low-speed abort struck
    TooManyRedirects,
    Aborted,   ///< a callback of the caller stopped the transfer
    TooLarge,  ///< the body is larger than Options::max_body_bytes
  };
  HttpError(const std::string& message, Kind kind, int curl_code = 0)
      : Error(message), kind_(kind), curl_code_(curl_code) {}
  Kind kind() const noexcept { return kind_; }
  /// The CURLcode of the failure (0 when it did not come from curl).
  int curl_code() const noexcept { return curl_code_; }

 private:
  Kind kind_;
  int curl_code_;
};

namespace http {

enum class Method { Get, Head, Post };

/// Abort when fewer than `bytes_per_second` bytes arrive per second, on
/// average, for `duration` ("no byte for 60 s" is {1, 60s}).
struct LowSpeedLimit {
  long bytes_per_second = 1;
  std::chrono::seconds duration{60};
};

struct Options {
  /// The User-Agent header; none is sent when absent.
  std::optional<std::string> user_agent;
  /// Limit for name resolution and connecting (TLS handshake included).
  std::optional<std::chrono::milliseconds> connect_timeout;
  /// Limit for the whole request, redirects and body included.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<LowSpeedLimit> low_speed;
  /// Size of the receive buffer, and so the largest body piece handed over
  /// at once (libcurl allows 1 KiB to 10 MiB); 0 keeps libcurl's 16 KiB.
  std::size_t receive_buffer = 0;
  bool follow_redirects = true;
  /// Redirects followed at most; one more fails with Kind::TooManyRedirects.
  long max_redirects = 10;
  /// The largest body accepted, collected or streamed. A final answer whose
  /// Content-Length is larger is stopped before its body, and one that sends
  /// more bytes is stopped at the byte past the limit; both throw HttpError
  /// of Kind::TooLarge, "The answer from {address} is larger than {limit}
  /// bytes" (the address as asked, its password hidden). None when absent.
  std::optional<std::uint64_t> max_body_bytes;
};

/// The body limit of a metadata fetch: 64 MiB, the cap of the tool list read
/// from disk.
inline constexpr std::uint64_t kMetadataMaxBodyBytes = std::uint64_t{64} << 20;

/// The limits for fetching a metadata document (releases list, tool list,
/// requirements): 30 s to connect, abort after 60 s without a byte, no cap
/// on the whole transfer, and a body of at most kMetadataMaxBodyBytes.
Options metadata_fetch_options();

#ifdef RUX_TESTING
/// Test builds only: replaces the low-speed abort of metadata_fetch_options
/// (absent restores 60 s), so that a stalled server can be tested quickly.
void set_metadata_low_speed_for_testing(std::optional<LowSpeedLimit> limit);
/// Test builds only: replaces the body limit of metadata_fetch_options
/// (absent restores kMetadataMaxBodyBytes), so that an oversized document
/// can be tested with a small one.
void set_metadata_max_body_for_testing(std::optional<std::uint64_t> max_bytes);
#endif

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  ///< sent as given ("Git-Protocol", "Content-Type", ...)
  std::string body;             ///< request body (Post)
  Options options;
  /// Return as soon as the head of the final response has arrived: the body
  /// is never read, and the call succeeds with the status and headers.
  bool stop_after_head = false;
};

struct Response {
  long status = 0;              ///< status of the final response (after redirects)
  std::vector<Header> headers;  ///< headers of the final response, in order
  std::string body;             ///< the body, when it was collected (not when streamed)
  std::string effective_url;    ///< the address of the final response
  /// From the start of the transfer to the end of the final response's head.
  std::chrono::microseconds time_to_head{0};

  /// The value of the first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  /// The body decoded to UTF-8 by the charset named in Content-Type (UTF-8
  /// when none is named or the name is unknown). Bytes that do not decode
  /// are kept as they are.
  std::string text() const;
};

/// Receives each piece of the response body as it arrives; returning false
/// stops the transfer, which then throws HttpError of Kind::Aborted (a
/// thrown exception stops it too and is rethrown as it is).
using BodySink = std::function<bool(std::string_view chunk)>;

/// Told the bytes received so far and the expected total (absent when the
/// server named none); returning false stops the transfer (Kind::Aborted).
using ProgressCallback = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

/// Called once with the head of the final response (status, headers,
/// effective address; no body yet), before any body byte reaches the sink;
/// returning false stops the transfer (Kind::Aborted).
using HeadCallback = std::function<bool(const Response& head)>;

struct Handlers {
  HeadCallback on_head;
  BodySink on_body;  ///< when empty, the body is collected into Response::body
  ProgressCallback on_progress;
  /// Asked about once a second while the transfer runs, whether or not bytes
  /// arrive (a stalled server included); false, or a throw, ends it.
  std::function<bool()> keep_going;
};

/// Sends the request and waits for the whole answer, collecting the body.
Response perform(const Request& request);

/// Sends the request, handing the body to the handlers as it arrives.
/// Once an interruption has begun (interrupt.hpp) the transfer ends at its
/// next step. Without a `keep_going` handler the calling thread then stops
/// there (hold_if_interrupted): the transfer neither returns nor throws.
/// With one, it ends as that handler's false would (Kind::Aborted), so that
/// the caller takes away what it wrote before it stops.
Response perform(const Request& request, const Handlers& handlers);

/// Shorthand for a GET collecting the body.
Response get(const std::string& url, const Options& options = {});

/// The canonical reason phrase of a status code ("Not Found" for 404);
/// empty when it has none.
std::string_view reason_phrase(long status);

/// The status with its reason phrase, "404 Not Found"; a code without a
/// canonical phrase shows as "599 <unknown status code>".
std::string status_text(long status);

#ifdef RUX_TESTING
/// Test builds only: trust the certificates of this CA file (PEM) instead of
/// the system's, for every request of the process; an empty path restores
/// the system's. Verification itself stays on.
void set_test_ca_file(const std::filesystem::path& ca_file);
#endif

}  // namespace http
}  // namespace rux
