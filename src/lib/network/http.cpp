/*
 * Carries out one blocking HTTP or HTTPS request on a fresh libcurl handle and turns the outcome
 * into a Response or an exception. perform configures the handle from the Request, then curl
 * drives on_header, on_write and on_progress, which share one Transfer on perform's stack. Heads
 * of interim answers and followed redirects are held back; the final one passes through
 * report_head before body bytes are delivered. Callbacks must not throw through curl, so they
 * record why they stopped and perform sorts the reasons out afterwards. Test builds add
 * process-wide settings behind mutexes.
 */
#include "lib/network/http.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "lib/base/logging.hpp"
#include "lib/base/text_utils.hpp"
#include "lib/fs/interrupt.hpp"

namespace rux::http {
namespace {

constexpr std::string_view kHttpLog = "rux::http";

// Runs before the first handle is created; call_once makes threads that arrive together wait until
// curl is initialised.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

#ifdef RUX_TESTING
std::mutex& test_ca_mutex() {
  static std::mutex m;
  return m;
}
std::string& test_ca_value() {
  static std::string value;
  return value;
}
#endif

// Returns a copy taken under the lock, so a later change cannot touch it. Empty means that curl's
// own certificate store is used.
std::string test_ca_file() {
#ifdef RUX_TESTING
  std::lock_guard lock(test_ca_mutex());
  return test_ca_value();
#else
  return {};
#endif
}

// The casts matter: std::tolower is undefined for the negative values a plain char above 127 can
// have.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Line ends are cut only at the back, because curl hands over each header line with its CR LF. A
// bare line end therefore becomes empty, which on_header takes as the end of a block.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
  }
  return "GET";
}

// These deleters let unique_ptr release curl's objects when a configuration step throws halfway.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  // The three pointers are borrowed: perform sets them before the transfer starts, and what they
  // point to must outlive it.
  CURL* handle = nullptr;
  const Request* request = nullptr;
  const Handlers* handlers = nullptr;
  Response response;
  std::chrono::steady_clock::time_point start;

  // The header block being received.
  long block_status = 0;
  // Holds the current block only. It is cleared at each status line, so headers of a redirect do
  // not mix with those of the answer it leads to.
  std::vector<Header> block_headers;
  bool in_block = false;

  bool head_reported = false;  // the final head reached the caller
  bool stopped_after_head = false;
  bool aborted = false;    // a callback of the caller said stop
  bool too_large = false;  // the body passed Options::max_body_bytes
  std::uint64_t body_bytes = 0;
  std::exception_ptr failure;  // what a callback of the caller threw
  // No real count equals this start value, so even a first count of 0 bytes is reported.
  std::uint64_t last_progress = UINT64_MAX;

  // Runs a callback of the caller: false (the transfer must stop) when it
  // returns false or throws; the exception is kept for perform to rethrow.
  template <typename Call>
  bool run_handler(Call&& call) {
    // An exception must not unwind through curl's C frames, so it is parked here and the transfer
    // is stopped by return value instead.
    try {
      if (call()) return true;
    } catch (...) {
      failure = std::current_exception();
    }
    aborted = true;
    return false;
  }

  // Decides whether a head is the caller's answer. 1xx heads are interim, and a 3xx with a
  // Location header will be followed. With redirects on, a 301 with Location and then a 200
  // reports the 200 alone, while a 304 without Location is final.
  bool is_final_block() const {
    if (block_status < 200) return false;
    if (request->options.follow_redirects && block_status >= 300 && block_status < 400) {
      for (const auto& h : block_headers) {
        if (iequals(h.name, "location")) return false;
      }
    }
    return true;
  }

  // False (the transfer must stop) when the final head announces a body
  // larger than the limit; a HEAD answer's length announces none.
  bool announced_length_fits() {
    const auto& limit = request->options.max_body_bytes;
    // With stop_after_head no body is taken, so its announced length does not matter.
    if (!limit || request->method == Method::Head || request->stop_after_head) return true;
    for (const auto& h : response.headers) {
      if (!iequals(h.name, "content-length")) continue;
      std::uint64_t length = 0;
      const char* end = h.value.data() + h.value.size();
      auto [ptr, ec] = std::from_chars(h.value.data(), end, length);
      // With a limit of 1000, "1000" passes and "1001" is refused; digits too many for 64 bits
      // count as too large as well. A value with other characters, such as "12x", is passed over,
      // and body_fits still counts what arrives.
      if ((ec == std::errc::result_out_of_range && ptr == end) ||
          (ec == std::errc() && ptr == end && length > *limit)) {
        too_large = true;
        return false;
      }
    }
    return true;
  }

  // False (the transfer must stop) when `n` more body bytes pass the limit.
  bool body_fits(std::size_t n) {
    const auto& limit = request->options.max_body_bytes;
    // The count runs over the whole transfer and may reach the limit exactly: with a limit of 10,
    // blocks of 6 and 4 bytes pass and one more byte stops it.
    body_bytes += n;
    if (limit && body_bytes > *limit) {
      too_large = true;
      return false;
    }
    return true;
  }

  // Hands the final head to the caller; false when the transfer must stop.
  bool report_head() {
    // Set before anything can fail, so that neither on_header nor on_write reports a second head
    // and perform does not fill one in.
    head_reported = true;
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      response.effective_url = url;
    }
    response.time_to_head =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (response.status == 0) response.status = block_status;
    // Checked before on_head, so the caller does not see the head of an answer that is refused for
    // its size.
    if (!announced_length_fits()) return false;
    if (handlers->on_head && !run_handler([&] { return handlers->on_head(response); })) return false;
    if (request->stop_after_head) {
      // Lets perform tell this wanted stop from a real write error, since curl reports both with
      // the same code.
      stopped_after_head = true;
      return false;
    }
    return true;
  }
};

// curl calls this once per complete header line, for every answer of a redirect chain. Returning
// anything but the line's size makes curl end the transfer with CURLE_WRITE_ERROR, which is how a
// refused head stops it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new block and discards what the previous one collected.
  if (line.starts_with("HTTP/")) {
    t->in_block = true;
    t->block_headers.clear();
    t->block_status = 0;
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long code = 0;
      // Reads at most three digits: "200 OK" gives 2, 20, 200. A line without a number leaves 0,
      // which is_final_block does not accept.
      for (char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
      }
      t->block_status = code;
    }
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    if (!t->in_block) return n;  // end of trailers
    t->in_block = false;
    // An interim or redirect head ends here without reaching the caller; the next status line
    // starts over.
    if (t->is_final_block() && !t->head_reported) {
      t->response.status = t->block_status;
      t->response.headers = t->block_headers;
      if (!t->report_head()) return 0;
    }
    return n;
  }
  // Lines outside a block are trailers sent after the body; they are not added to the headers.
  if (!t->in_block) return n;
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  // Splits at the first colon, so a value with colons of its own, such as an address in Location,
  // stays whole.
  t->block_headers.push_back(
      Header{std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_reported) {
    // A body without a recognised head (should not happen with HTTP/1.1 or 2).
    t->response.headers = t->block_headers;
    if (t->response.status == 0) t->response.status = t->block_status;
    if (!t->report_head()) return 0;
  }
  // Checked before delivery, so the block that passes the limit is neither handed to the caller
  // nor stored.
  if (!t->body_fits(n)) return 0;
  if (t->handlers->on_body) {
    if (!t->run_handler([&] { return t->handlers->on_body(std::string_view(data, n)); })) return 0;
  } else {
    // Without an on_body handler the body gathers in memory; with one, Response::body stays empty.
    t->response.body.append(data, n);
  }
  return n;
}

// curl calls this repeatedly during the transfer, also while no data arrives, so keep_going can
// stop a stalled one. A non-zero result aborts the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A caller with keep_going decides alone when to stop; the interruption check applies only
  // without it.
  if (t->handlers->keep_going) {
    if (!t->run_handler([&] { return t->handlers->keep_going(); })) return 1;
  } else if (interrupt::interrupted()) {
    return 1;  // once an interruption has begun no transfer goes on (perform stops the thread)
  }
  if (!t->handlers->on_progress) return 0;
  auto now = static_cast<std::uint64_t>(dlnow);
  // curl often calls again with the same count; the caller hears only of changes.
  if (now == t->last_progress) return 0;
  t->last_progress = now;
  std::optional<std::uint64_t> total;
  // curl gives 0 while the length is unknown, which is passed on as an absent total.
  if (dltotal > 0) total = static_cast<std::uint64_t>(dltotal);
  return t->run_handler([&] { return t->handlers->on_progress(now, total); }) ? 0 : 1;
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects: long for flags and numbers (hence 1L, not 1), curl_off_t for the _LARGE options, or a
// pointer.
template <typename T>
void set(CURL* c, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(c, option, value);
  if (rc != CURLE_OK) {
    throw HttpError(fmt::format("Failed to configure the HTTP client: {}", curl_easy_strerror(rc)),
                    HttpError::Kind::Transport, rc);
  }
}

/// The address, the protocols, TLS verification, redirects, the user agent
/// and the time-outs.
void set_transport_options(CURL* c, const std::string& url, const Options& o) {
  set(c, CURLOPT_URL, url.c_str());
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_PROTOCOLS_STR, "http,https");
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The string may go out of scope after the call because curl copies string options.
  if (std::string ca = test_ca_file(); !ca.empty()) set(c, CURLOPT_CAINFO, ca.c_str());
  set(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  set(c, CURLOPT_MAXREDIRS, o.max_redirects);
  // For this and the following optional settings, an absent value leaves curl's default in place.
  if (o.user_agent) set(c, CURLOPT_USERAGENT, o.user_agent->c_str());
  if (o.connect_timeout) set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  if (o.total_timeout) set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout->count()));
  // A transfer slower than this rate for the whole duration ends with CURLE_OPERATION_TIMEDOUT, so
  // it surfaces as Kind::Timeout like the other time limits.
  if (o.low_speed) {
    set(c, CURLOPT_LOW_SPEED_LIMIT, o.low_speed->bytes_per_second);
    set(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed->duration.count()));
  }
  if (o.receive_buffer > 0) set(c, CURLOPT_BUFFERSIZE, static_cast<long>(o.receive_buffer));
}

void set_method(CURL* c, const Request& request) {
  switch (request.method) {
    case Method::Get: set(c, CURLOPT_HTTPGET, 1L); break;
    case Method::Head: set(c, CURLOPT_NOBODY, 1L); break;
    // Unlike string options, the POSTFIELDS data is not copied: request.body must stay unchanged
    // until the transfer ends. The explicit size lets a body contain zero bytes.
    case Method::Post:
      set(c, CURLOPT_POST, 1L);
      set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(c, CURLOPT_POSTFIELDS, request.body.data());
      break;
  }
}

/// The request's headers, and an empty "Expect:" before a request body so
/// that no "Expect: 100-continue" round trip delays it. The list must live
/// until the transfer ends.
std::unique_ptr<curl_slist, SlistDeleter> set_headers(CURL* c, const Request& request) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // On failure curl leaves the old list alone, so the unique_ptr still owns it and frees it
    // during the throw.
    if (next == nullptr) {
      throw HttpError("Failed to configure the HTTP client: out of memory", HttpError::Kind::Transport);
    }
    (void)list.release();
    // curl returns the head of the same list, extended. Without the release above, reset would
    // free the very nodes that next points to.
    list.reset(next);
  };
  bool has_expect = false;
  for (const auto& h : request.headers) {
    if (iequals(h.name, "expect")) has_expect = true;
    // curl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its
    // notation for sending one with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (request.method == Method::Post && !has_expect) append("Expect:");
  if (list) set(c, CURLOPT_HTTPHEADER, list.get());
  return list;
}

void set_callbacks(CURL* c, Transfer& t) {
  set(c, CURLOPT_HEADERFUNCTION, &on_header);
  set(c, CURLOPT_HEADERDATA, &t);
  set(c, CURLOPT_WRITEFUNCTION, &on_write);
  set(c, CURLOPT_WRITEDATA, &t);
  // curl leaves progress calls off by default; they are turned on only when a handler or an
  // interruption could make use of them.
  if (t.handlers->on_progress || t.handlers->keep_going || interrupt::handlers_installed()) {
    set(c, CURLOPT_NOPROGRESS, 0L);
    set(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(c, CURLOPT_XFERINFODATA, &t);
  }
}

/// The status and headers of a transfer that ended without a final head
/// block reaching the handlers (a HEAD answer, for instance).
void fill_unreported_head(Transfer& t) {
  // Stays 0 when no answer was received at all.
  long code = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = code;
  if (t.response.headers.empty()) t.response.headers = t.block_headers;
  t.response.time_to_head =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t.start);
}

/// The error of a failed transfer: curl's text, with its detail when that
/// says more, and the kind.
HttpError transfer_error(CURLcode rc, const Transfer& t, char* errbuf) {
  HttpError::Kind kind = HttpError::Kind::Transport;
  // A stop by the caller reaches curl as a write error or an abort, depending on the callback.
  // Both become one code here, and curl's detail is cleared because it would describe a failed
  // write.
  if (t.aborted) {
    kind = HttpError::Kind::Aborted;
    rc = CURLE_ABORTED_BY_CALLBACK;
    errbuf[0] = '\0';
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    kind = HttpError::Kind::Timeout;
  } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
    kind = HttpError::Kind::TooManyRedirects;
  }
  std::string message = curl_easy_strerror(rc);
  if (errbuf[0] != '\0') {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // A short text "A" with detail "B" becomes "A: B"; a detail that repeats the text adds
    // nothing.
    if (!detail.empty() && detail != message) message += ": " + detail;
  }
  const Request& request = *t.request;
  log::debug(kHttpLog, "{} {} failed: {}", method_name(request.method), log::redact_url_passwords(request.url),
             log::redact_url_passwords(message));
  return HttpError(message, kind, rc);
}

// Needs max_body_bytes to be set, which holds because too_large becomes true only after a
// comparison with that limit.
HttpError too_large_error(const Transfer& t) {
  const Request& request = *t.request;
  std::string message = log::redact_url_passwords(
      fmt::format("The answer from {} is larger than {} bytes", request.url, *request.options.max_body_bytes));
  log::debug(kHttpLog, "{} {} failed: {}", method_name(request.method), log::redact_url_passwords(request.url),
             message);
  return HttpError(message, HttpError::Kind::TooLarge);
}

}  // namespace

#ifdef RUX_TESTING
namespace {
std::mutex& metadata_testing_mutex() {
  static std::mutex m;
  return m;
}
std::optional<LowSpeedLimit>& metadata_low_speed_value() {
  static std::optional<LowSpeedLimit> value;
  return value;
}
std::optional<std::uint64_t>& metadata_max_body_value() {
  static std::optional<std::uint64_t> value;
  return value;
}
}  // namespace

// An absent value brings back the built-in limit at the next metadata_fetch_options call; Options
// already handed out keep theirs.
void set_metadata_low_speed_for_testing(std::optional<LowSpeedLimit> limit) {
  std::lock_guard lock(metadata_testing_mutex());
  metadata_low_speed_value() = limit;
}

void set_metadata_max_body_for_testing(std::optional<std::uint64_t> max_bytes) {
  std::lock_guard lock(metadata_testing_mutex());
  metadata_max_body_value() = max_bytes;
}
#endif

// Sets no total time limit: a slow answer may go on as long as bytes keep coming, while one below
// 1 byte per second for 60 s fails. The size limit bounds what is held in memory.
Options metadata_fetch_options() {
  Options o;
  o.connect_timeout = std::chrono::seconds(30);
  o.low_speed = LowSpeedLimit{1, std::chrono::seconds(60)};
  o.max_body_bytes = kMetadataMaxBodyBytes;
#ifdef RUX_TESTING
  std::lock_guard lock(metadata_testing_mutex());
  if (metadata_low_speed_value()) o.low_speed = metadata_low_speed_value();
  if (metadata_max_body_value()) o.max_body_bytes = metadata_max_body_value();
#endif
  return o;
}

// The name matches in either case, and the first of several equal headers wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Converts the body to UTF-8 from the charset named in Content-Type. The bytes come back unchanged
// when there is no such header, no charset, UTF-8 already, or a charset iconv does not know.
std::string Response::text() const {
  auto type = header("content-type");
  if (!type) return body;
  // find "charset=" among the parameters
  const std::string lower = ascii_lower(*type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return body;
  // The search ran on the lower-case copy, but the name is cut from the original at the same
  // position; 8 is the length of "charset=". From text/html; charset="ISO-8859-1"; a=b this takes
  // the quoted name, and the steps below drop the rest and the quotes.
  std::string charset = type->substr(pos + 8);
  if (auto semi = charset.find(';'); semi != std::string::npos) charset.resize(semi);
  charset = std::string(trim(charset));
  if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
    charset = charset.substr(1, charset.size() - 2);
  }
  if (charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8")) return body;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return body;
  std::string out;
  std::string in = body;
  char* inp = in.data();
  size_t inleft = in.size();
  char buffer[4096];
  while (inleft > 0) {
    char* outp = buffer;
    size_t outleft = sizeof buffer;
    size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    // Appended before rc is looked at, because iconv may have converted part of the input before
    // it stopped.
    out.append(buffer, static_cast<size_t>(outp - buffer));
    if (rc == static_cast<size_t>(-1)) {
      // The buffer was full, which is no fault of the input: iconv has moved inp past what it
      // converted, and the next round goes on from there.
      if (errno == E2BIG) continue;
      // An invalid or truncated sequence: one replacement character, skip a byte.
      out.append("\xEF\xBF\xBD");
      ++inp;
      --inleft;
    }
  }
  iconv_close(cd);
  return out;
}

// The phrase comes from this table and not from the server, since HTTP/2 sends none. An unlisted
// code gives an empty view, which status_text replaces.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Pads to three digits: 404 gives "404 Not Found", 599 gives "599 <unknown status code>", and 0
// gives "000 <unknown status code>".
std::string status_text(long status) {
  auto reason = reason_phrase(status);
  return fmt::format("{:03} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

Response perform(const Request& request) { return perform(request, Handlers{}); }

// An HTTP error status is no exception here: a 404 returns as a normal Response, and HttpError
// stands for a transfer that failed, was stopped or grew too large. Request and handlers are used
// by reference until the call returns.
Response perform(const Request& request, const Handlers& handlers) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpError("Failed to create the HTTP client", HttpError::Kind::Transport);
  CURL* c = handle.get();

  // curl keeps raw pointers to this object and to errbuf below, so both have to live until
  // curl_easy_perform is done.
  Transfer t;
  t.handle = c;
  t.request = &request;
  t.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  set(c, CURLOPT_ERRORBUFFER, errbuf);
  set_transport_options(c, request.url, request.options);
  set_method(c, request);
  std::unique_ptr<curl_slist, SlistDeleter> header_list = set_headers(c, request);
  set_callbacks(c, t);

  if (log::enabled(log::Level::Trace, kHttpLog)) {
    log::trace(kHttpLog, "{} {}", method_name(request.method), log::redact_url_passwords(request.url));
  }
  t.start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  // A transfer an interruption came during is no answer and no failure to
  // report: the thread stops here, unless the caller tells the transfer's
  // end itself (keep_going), so that it takes away what it wrote first.
  if (!handlers.keep_going) interrupt::hold_if_interrupted();
  // The recorded reasons come before curl's code, which would show them as mere write or callback
  // errors. The caller's own exception goes first and keeps its type.
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.too_large) throw too_large_error(t);

  char* effective = nullptr;
  // Read again for transfers whose head was not reported, where report_head did not store the
  // address.
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    t.response.effective_url = effective;
  }
  // Only the stop asked for by stop_after_head counts as success; an on_head that returned false
  // leaves the flag unset and ends as Kind::Aborted.
  if (rc == CURLE_WRITE_ERROR && t.stopped_after_head) rc = CURLE_OK;
  if (rc != CURLE_OK) throw transfer_error(rc, t, errbuf);
  if (!t.head_reported) fill_unreported_head(t);
  log::trace(kHttpLog, "{} {} -> {}", method_name(request.method), log::redact_url_passwords(request.url),
             t.response.status);
  // The move is explicit because a member of a local object, unlike the object itself, would
  // otherwise be copied along with its body.
  return std::move(t.response);
}

// Runs without handlers, so the whole body is held in memory; options.max_body_bytes is what
// bounds it.
Response get(const std::string& url, const Options& options) {
  Request r;
  r.url = url;
  r.options = options;
  return perform(r);
}

#ifdef RUX_TESTING
// Takes effect for transfers configured afterwards; an empty path returns to curl's own store.
void set_test_ca_file(const std::filesystem::path& ca_file) {
  std::lock_guard lock(test_ca_mutex());
  test_ca_value() = ca_file.string();
}
#endif

}  // namespace rux::http
