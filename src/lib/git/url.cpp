/*
 * Splits an http or https address into the parts of Url and throws GitError for any other form.
 * parse_url settles the scheme first, cuts the authority off at the first "/", "?" or "#", then
 * takes the user info from its front and the port from its end. The rest is kept unparsed as the
 * path, so joining the parts gives the address back, which redacted() relies on.
 */
#include "lib/git/url.hpp"

#include <algorithm>
#include <cctype>

#include "lib/git/error.hpp"
#include "lib/git/util.hpp"
#include "lib/base/text_utils.hpp"

namespace rux::git {

bool is_http_url(std::string_view text) {
  std::string head = ascii_lower(text.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

std::string Url::redacted() const {
  if (!has_password) return text;
  std::string out = scheme + "://" + user + ":***@" + host;
  if (!port.empty()) out += ":" + port;
  return out + path;
}

Url parse_url(std::string_view text) {
  Url url;
  url.text = std::string(text);
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    throw GitError("unsupported URL " + quote_for_message(text) + ": only http and https addresses are allowed");
  }
  url.scheme = ascii_lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    throw GitError("unsupported URL scheme " + quote_for_message(url.scheme) + ": only http and https are allowed");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  url.path = auth_end == std::string_view::npos ? "" : std::string(rest.substr(auth_end));
  auto invalid = [&](const char* why) {
    // The message must not show a password: rebuild the address without it.
    std::string shown = url.scheme + "://";
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      auto user = authority.substr(0, at);
      auto colon = user.find(':');
      shown += std::string(user.substr(0, colon)) + (colon != std::string_view::npos ? ":***" : "") + "@";
      shown += std::string(authority.substr(at + 1));
    } else {
      shown += std::string(authority);
    }
    shown += url.path;
    throw GitError("invalid URL " + quote_for_message(shown) + ": " + why);
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) invalid("it holds a space or a control character");
  }
  // The last "@" ends the user info and the first ":" inside it ends the user, so a password may
  // hold both characters: "u:p@q:r@h" gives user "u", password "p@q:r" and host "h".
  auto at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    url.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      url.password = std::string(userinfo.substr(colon + 1));
      url.has_password = true;
    }
  }
  if (hostport.empty()) invalid("empty host");
  // An IPv6 address holds colons itself, so the brackets are matched before a port is looked for:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) invalid("unterminated IPv6 address");
    url.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') invalid("invalid port");
      url.port = std::string(after.substr(1));
    }
  } else {
    auto colon = hostport.rfind(':');
    url.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) url.port = std::string(hostport.substr(colon + 1));
  }
  if (url.host.empty()) invalid("empty host");
  if (!std::all_of(url.port.begin(), url.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      url.port.size() > 5 || (!url.port.empty() && std::stoul(url.port) > 65535))
    invalid("invalid port");
  return url;
}

}  // namespace rux::git
