/*
 * Decides by text matching which window may call which facility command and which address may be
 * opened. Both permission checks rest on glob_match and refuse what no entry of the given list
 * matches.
 */
#include "gui/host/acl.hpp"

#include <string>

namespace webhost {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point per "*": linear in practice.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and tries again: "*ab" on "aab" fails at index
      // 1 and restarts there.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_own_page(std::string_view uri, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://localhost/";
  // The slash behind localhost matters: without it, longer host names would match too.
  return !scheme.empty() && uri.substr(0, prefix.size()) == prefix;
}

bool command_allowed(const PermissionList& permissions, std::string_view key, std::string_view window, bool own_page) {
  // A denial beats any grant.
  if (permissions.denied.contains(key)) return false;
  auto it = permissions.allowed.find(key);
  if (it == permissions.allowed.end()) return false;
  for (const auto& grant : it->second) {
    if (grant.local_only && !own_page) continue;
    for (const auto& pattern : grant.windows) {
      if (glob_match(pattern, window)) return true;
    }
  }
  return false;
}

bool url_in_scope(const PermissionList& permissions, std::string_view url) {
  for (const auto& pattern : permissions.url_scope) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

}  // namespace webhost
