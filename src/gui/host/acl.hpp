#pragma once
// Which callers may use which facility commands, and which addresses the
// opener may hand to the system.

#include <string_view>

#include "gui/host/host.hpp"

namespace webhost {

/// Whether `text` matches `pattern`, in which "*" stands for any text
/// (the empty text included) and every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);

/// Whether the address is a page of the application itself:
/// "{scheme}://localhost/..." exactly.
bool is_own_page(std::string_view uri, std::string_view scheme);

/// Whether the facility command `key` may be called from the window
/// `window`, by the application's own page (`own_page`) or another one: not
/// denied, listed, and one of its grants names the window and allows the origin.
bool command_allowed(const PermissionList& permissions, std::string_view key, std::string_view window, bool own_page);

/// Whether the opener and shell facilities may open this address.
bool url_in_scope(const PermissionList& permissions, std::string_view url);

}  // namespace webhost
