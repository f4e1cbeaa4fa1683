// The program `rux` loads libcrypto on its first digest, not at start-up:
// the few OpenSSL functions the core calls (the SHA-256 of downloads, the
// SHA-1 of the git client, the HMAC that seals rux's marks) are defined here
// as forwarders to the library, opened by its soname on first use. With --as-needed the program then does
// not name libcrypto as needed, so commands that hash nothing (list, select,
// --version, ...) never map it and its thousands of relocations. Linked into
// `rux` only, beside io_module.cpp; the other programs link libcrypto.
//
// A library that cannot be loaded makes the first call throw rux::Error
// "Cannot load libcrypto.so.N: {reason}". Freeing a context when nothing was
// ever loaded does nothing (no context can exist then).

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "lib/base/error.hpp"

namespace rux {
namespace {

#define RUX_STR2(x) #x
#define RUX_STR(x) RUX_STR2(x)
constexpr const char* kSoname = "libcrypto.so." RUX_STR(OPENSSL_VERSION_MAJOR);

struct Crypto {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init_ex = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final_ex = nullptr;
  decltype(&::EVP_MD_fetch) md_fetch = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::HMAC) hmac = nullptr;
};

std::once_flag g_once;
Crypto g_crypto;
std::string g_failure;
bool g_loaded = false;

template <typename F>
void bind(void* handle, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (slot == nullptr && g_failure.empty()) g_failure = fmt::format("it has no function {}", name);
}

void load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    g_failure = text != nullptr ? text : "unknown error";
    return;
  }
  bind(handle, g_crypto.md_ctx_new, "EVP_MD_CTX_new");
  bind(handle, g_crypto.md_ctx_free, "EVP_MD_CTX_free");
  bind(handle, g_crypto.digest_init_ex, "EVP_DigestInit_ex");
  bind(handle, g_crypto.digest_update, "EVP_DigestUpdate");
  bind(handle, g_crypto.digest_final_ex, "EVP_DigestFinal_ex");
  bind(handle, g_crypto.md_fetch, "EVP_MD_fetch");
  bind(handle, g_crypto.sha256, "EVP_sha256");
  bind(handle, g_crypto.hmac, "HMAC");
  g_loaded = g_failure.empty();
}

const Crypto& crypto() {
  std::call_once(g_once, load);
  if (!g_loaded) throw Error(fmt::format("Cannot load {}: {}", kSoname, g_failure));
  return g_crypto;
}

bool crypto_loaded() {
  std::call_once(g_once, load);
  return g_loaded;
}

}  // namespace
}  // namespace rux

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new(void) { return rux::crypto().md_ctx_new(); }

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  if (ctx == nullptr || !rux::crypto_loaded()) return;
  rux::crypto().md_ctx_free(ctx);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return rux::crypto().digest_init_ex(ctx, type, impl);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) { return rux::crypto().digest_update(ctx, d, cnt); }

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return rux::crypto().digest_final_ex(ctx, md, s);
}

EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
  return rux::crypto().md_fetch(ctx, algorithm, properties);
}

const EVP_MD* EVP_sha256(void) { return rux::crypto().sha256(); }

unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                    unsigned char* md, unsigned int* md_len) {
  return rux::crypto().hmac(evp_md, key, key_len, data, data_len, md, md_len);
}

}  // extern "C"
