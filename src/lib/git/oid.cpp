/*
 * Converts object ids between raw bytes and hexadecimal text, and computes SHA-1 digests through
 * OpenSSL's EVP interface. The throwing parser builds on the one that returns nullopt, and the
 * one-shot hash runs a short-lived streaming hasher. The fetched digest method is kept in a
 * function-local static, so all hashers share it.
 */
#include "lib/git/oid.hpp"

#include <new>

#include <openssl/evp.h>

#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const EVP_MD* sha1_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}
}  // namespace

std::optional<ObjectId> ObjectId::parse_hex(std::string_view text) {
  if (text.size() != 2 * size) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < size; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "af" gives 10 << 4 | 15 = 175.
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

ObjectId ObjectId::from_hex(std::string_view text) {
  if (auto id = parse_hex(text)) return *id;
  throw GitError("invalid object id " + quote_for_message(text));
}

std::string ObjectId::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

bool ObjectId::is_zero() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha1_md(), nullptr)) throw std::bad_alloc();
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::update(const void* data, std::size_t len) {
  if (len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

ObjectId Sha1::finish() {
  ObjectId id;
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(ctx, id.bytes.data(), &len);
  // A finalised EVP context takes no more data until it is initialised again, so this line is what
  // lets a caller hash one object after another with the same hasher.
  EVP_DigestInit_ex(ctx, sha1_md(), nullptr);
  return id;
}

ObjectId sha1_of(std::string_view data) {
  Sha1 h;
  h.update(data);
  return h.finish();
}

}  // namespace rux::git
