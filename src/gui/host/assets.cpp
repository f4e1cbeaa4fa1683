/*
 * Turns a request path into decoded bytes and a MIME type from a table of Brotli-compressed
 * entries. The path is trimmed, unescaped and expanded to candidate keys; each key goes through a
 * linear search and a decode, and the first success is the answer. No state is kept, so each call
 * decodes afresh.
 */
#include "gui/host/assets.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include "gui/host/log.hpp"

namespace webhost {
namespace {

constexpr std::string_view kAssetsLog = "webhost::assets";

// Gives 0 to 15, or -1 for a character that is no hex digit; percent_decode tests for that before
// combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Asset* find(std::span<const Asset> table, std::string_view key) {
  for (const auto& asset : table) {
    if (asset.path == key) return &asset;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> decode_asset(std::span<const Asset> table, std::string_view key) {
  const Asset* asset = find(table, key);
  if (!asset) return std::nullopt;
  std::string out(asset->decoded_size, '\0');
  // Capacity on the way in, bytes written on the way out. A longer stream fails for lack of room,
  // a shorter one is caught by the size comparison.
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(asset->size, asset->data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset->decoded_size) {
    log(LogLevel::Error, kAssetsLog, "Asset `{}` does not decode", key);
    return std::nullopt;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A broken escape is kept as it stands: `%4` and `%zz` pass through, while `%41` becomes 4 *
    // 16 + 1 = 65, `A`.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        raw.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

std::optional<ServedAsset> serve_asset(std::span<const Asset> table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // `/docs/` arrives here as `docs` and gives `/docs`, `/docs.html` and `/docs/index.html`.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (auto bytes = decode_asset(table, candidates[i])) {
      // find cannot return null here, because decode_asset has just succeeded with the same key.
      return ServedAsset{candidates[i], std::string(find(table, candidates[i])->mime), std::move(*bytes)};
    }
    if (i + 1 < std::size(candidates)) {
      log(LogLevel::Debug, kAssetsLog, "Asset `{}` not found; fallback to {}", path, candidates[i + 1].substr(1));
    }
  }
  log(LogLevel::Debug, kAssetsLog, "Asset `{}` not found; fallback to index.html", path);
  if (auto bytes = decode_asset(table, "/index.html")) {
    return ServedAsset{"/index.html", std::string(find(table, "/index.html")->mime), std::move(*bytes)};
  }
  log(LogLevel::Error, kAssetsLog, "Asset `{}` not found", path);
  return std::nullopt;
}

}  // namespace webhost
