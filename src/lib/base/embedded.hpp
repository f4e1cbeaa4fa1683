#pragma once
// Data files compiled into the binary (see cmake/embed.cmake).

#include <cstddef>
#include <optional>
#include <string_view>

namespace rux::embedded {

/// The content of the embedded file at `name`, a path relative to the source
/// tree such as "messages/en.json"; absent when no such file was embedded.
std::optional<std::string_view> find(std::string_view name);

namespace detail {
struct Entry {
  const char* name;
  const unsigned char* data;
  const std::size_t* size;
};
extern const Entry entries[];
}  // namespace detail

}  // namespace rux::embedded
