/*
 * Scans a table ended by a null name and returns a view of the matching data, uncopied.
 */
#include "lib/base/embedded.hpp"

namespace rux::embedded {

std::optional<std::string_view> find(std::string_view name) {
  for (const detail::Entry* e = detail::entries; e->name != nullptr; ++e) {
    if (name == e->name) {
      return std::string_view(reinterpret_cast<const char*>(e->data), *e->size);
    }
  }
  return std::nullopt;
}

}  // namespace rux::embedded
