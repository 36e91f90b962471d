#include "core/common/protocol/id.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace norrix::protocol {
namespace {

// The three derivation texts. They are part of the Quorm protocol: every peer uses these values.
constexpr std::string_view kCommandKeyText = "55dd5f26-3eda-d723-f34b-c6957d997d87";
constexpr std::string_view kAlterIDText = "9286cd1f-7df0-763e-32e9-57347bb0736f";
constexpr std::string_view kRetryText = "feec1b48-0230-46a8-b102-1f3559ae67e0";
static_assert(kCommandKeyText.size() == 36 && kAlterIDText.size() == 36 && kRetryText.size() == 36);

[[noreturn]] void Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

const EVP_MD* Md5() {
  static const EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (m == nullptr) Fatal("protocol: MD5 is missing from the cryptographic library");
    return m;
  }();
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// An MD5 computation that can hand out the digest of what it has seen so far and keep going.
class OpenMd5 {
 public:
  OpenMd5() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), Md5(), nullptr) != 1) Fatal("protocol: MD5 failed");
  }
  void Write(std::span<const uint8_t> data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) Fatal("protocol: MD5 failed");
  }
  void Write(std::string_view text) {
    Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  std::array<uint8_t, 16> Digest() const {
    // Finishing consumes a context, so finish a copy and leave this one open.
    MdCtxPtr copy(EVP_MD_CTX_new());
    std::array<uint8_t, 16> out;
    unsigned int n = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), &n) != 1 || n != out.size()) {
      Fatal("protocol: MD5 failed");
    }
    return out;
  }

 private:
  MdCtxPtr ctx_;
};

uuid::UUID NextAlterUUID(const uuid::UUID& prev) {
  OpenMd5 md5;
  md5.Write(prev.Bytes());
  md5.Write(kAlterIDText);
  auto next = md5.Digest();
  // A digest equal to its input would make an alternate ID identical to its predecessor.
  while (std::equal(next.begin(), next.end(), prev.Bytes().begin())) {
    md5.Write(kRetryText);
    next = md5.Digest();
  }
  return uuid::UUID(next);
}

class HmacMd5 final : public KeyedHash {
 public:
  explicit HmacMd5(std::span<const uint8_t> key) {
    static EVP_MAC* const mac = [] {
      EVP_MAC* m = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
      if (m == nullptr) Fatal("protocol: HMAC is missing from the cryptographic library");
      return m;
    }();
    ctx_ = EVP_MAC_CTX_new(mac);
    char digest[] = "MD5";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is still a key; give the library a valid pointer for it.
    static const uint8_t kNoKey = 0;
    const uint8_t* k = key.empty() ? &kNoKey : key.data();
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, k, key.size(), params) != 1) {
      Fatal("protocol: HMAC-MD5 failed");
    }
  }
  ~HmacMd5() override { EVP_MAC_CTX_free(ctx_); }
  HmacMd5(const HmacMd5&) = delete;
  HmacMd5& operator=(const HmacMd5&) = delete;

  void Write(std::span<const uint8_t> data) override {
    if (!data.empty() && EVP_MAC_update(ctx_, data.data(), data.size()) != 1) {
      Fatal("protocol: HMAC-MD5 failed");
    }
  }

  std::vector<uint8_t> Sum() override {
    std::vector<uint8_t> out(16);
    size_t n = 0;
    // Finishing, then initialising again without a key, keeps the key for the next message.
    if (EVP_MAC_final(ctx_, out.data(), &n, out.size()) != 1 || n != out.size() ||
        EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {
      Fatal("protocol: HMAC-MD5 failed");
    }
    return out;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

ID::ID(const uuid::UUID& id) : uuid_(id) {
  OpenMd5 md5;
  md5.Write(id.Bytes());
  md5.Write(kCommandKeyText);
  cmd_key_ = md5.Digest();
}

ID NewID(const uuid::UUID& id) { return ID(id); }

std::vector<ID> NewAlterIDs(const ID& primary, uint16_t count) {
  std::vector<ID> out;
  out.reserve(count);
  uuid::UUID prev = primary.UUID();
  for (uint16_t i = 0; i < count; ++i) {
    prev = NextAlterUUID(prev);
    out.emplace_back(prev);
  }
  return out;
}

std::unique_ptr<KeyedHash> DefaultIDHash(std::span<const uint8_t> key) {
  return std::make_unique<HmacMd5>(key);
}

}  // namespace norrix::protocol
