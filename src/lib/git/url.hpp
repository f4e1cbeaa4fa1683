#pragma once
// Repository addresses: only http:// and https:// are accepted (also after a
// redirect). The password of an address never reaches a log line: use
// redacted() for anything shown or logged.

#include <string>
#include <string_view>

namespace rux::git {

struct Url {
  std::string text;      ///< the address as given
  std::string scheme;    ///< "http" or "https" (lower case)
  std::string user;      ///< user-info before ':' (may be empty)
  std::string password;  ///< after ':' (may be empty)
  bool has_password = false;
  std::string host;      ///< host name or address (IPv6 in brackets)
  std::string port;      ///< digits, may be empty
  std::string path;      ///< from the first "/" after the host on, "" when none (query kept)

  /// The address with the password replaced by "***".
  std::string redacted() const;
};

/// Parses an http(s) address. Other forms (ssh://, git://, file://, the
/// scp-like host:path, relative paths) throw GitError naming the problem:
/// "unsupported URL scheme '{}': only http and https are allowed" or
/// "invalid URL '{}': {}" (the address redacted).
Url parse_url(std::string_view text);

/// Whether the text is an http(s) address (case-insensitive scheme).
bool is_http_url(std::string_view text);

}  // namespace rux::git
