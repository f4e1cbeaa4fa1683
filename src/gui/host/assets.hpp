#pragma once
// Serving the embedded files: the request path, its fallbacks, brotli
// decoding into a fresh buffer and the content type. No GTK here.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/host/host.hpp"

namespace webhost {

struct ServedAsset {
  std::string path;  ///< key of the table entry that answered ("/index.html")
  std::string mime;
  std::string bytes;
};

/// The decoded bytes of the entry with exactly this key, or nothing when the
/// key is not in the table or its bytes do not decode to the recorded size.
std::optional<std::string> decode_asset(std::span<const Asset> table, std::string_view key);

/// Percent escapes decoded; a sequence that is not UTF-8 afterwards becomes
/// the replacement character U+FFFD.
std::string percent_decode(std::string_view text);

/// Answers a request path of the application's scheme: one trailing "/"
/// removed, percent escapes decoded, the empty path taken as "index.html";
/// then "/{path}", "/{path}.html", "/{path}/index.html" and "/index.html"
/// are tried in turn (each miss logged at debug level). Nothing when even
/// the index is missing.
std::optional<ServedAsset> serve_asset(std::span<const Asset> table, std::string_view request_path);

}  // namespace webhost
