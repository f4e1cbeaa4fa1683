#pragma once
// SHA-1 object ids and the streaming SHA-1 hasher (OpenSSL).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rux::git {

struct ObjectId {
  static constexpr std::size_t size = 20;
  std::array<std::uint8_t, size> bytes{};

  /// 40 hexadecimal digits (either case); nullopt for anything else.
  static std::optional<ObjectId> parse_hex(std::string_view text);
  /// As parse_hex, but throws GitError "invalid object id '{}'" (the text quoted).
  static ObjectId from_hex(std::string_view text);
  static ObjectId from_raw(const void* raw) {
    ObjectId id;
    std::memcpy(id.bytes.data(), raw, size);
    return id;
  }
  /// 40 lower-case hexadecimal digits.
  std::string hex() const;
  bool is_zero() const;
  auto operator<=>(const ObjectId&) const = default;
  bool operator==(const ObjectId&) const = default;
};

/// Streaming SHA-1.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const void* data, std::size_t len);
  void update(std::string_view data) { update(data.data(), data.size()); }
  /// The digest; the hasher starts over afterwards.
  ObjectId finish();

 private:
  void* ctx_;
};

/// SHA-1 of one buffer.
ObjectId sha1_of(std::string_view data);

}  // namespace rux::git

template <>
struct std::hash<rux::git::ObjectId> {
  std::size_t operator()(const rux::git::ObjectId& id) const noexcept {
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};
