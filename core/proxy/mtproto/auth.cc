/*
 * Derives the two directions' keys from a 64-byte header, draws such headers for the client side
 * and opens them on the server side. Both sides share one derivation and differ only in which
 * result they call encoding and which decoding. Opening runs in a fixed order for each secret:
 * derive from the raw bytes, mix in the secret, decrypt the header in place, then read its type
 * and datacenter. The rest carries the connection type and datacenter through a session context
 * and compares accounts.
 */
#include "core/proxy/mtproto/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/common/common.h"
#include "core/common/crypto/aes.h"

namespace norrix::proxy::mtproto {
namespace {

// A type local to this file serves as the context key, so only the two functions below can store
// or find the value.
struct SessionContextValue {
  SessionContext value;
};

// Hashes a followed by b. The output may overlap the inputs, as it does in ApplySecret, because
// the digest is written only after both have been consumed.
void Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 32> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == out.size();
  // Runs on success and failure alike; freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  if (!ok) common::Must(newError("SHA-256 failed").AtError());
}

// Keys of the side that drew the header go `forward`; the other side's `backward`.
void DeriveKeys(Authentication& a, std::span<uint8_t, 32> forward_key,
                std::span<uint8_t, 16> forward_nonce, std::span<uint8_t, 32> backward_key,
                std::span<uint8_t, 16> backward_nonce) {
  std::memcpy(forward_key.data(), a.header.data() + 8, 32);
  std::memcpy(forward_nonce.data(), a.header.data() + 40, 16);
  std::array<uint8_t, 48> reversed{};
  // Reversing all 48 bytes at once moves the split: the backward key is H[55..24] and the backward
  // IV H[23..8], so each mixes in bytes of the forward key.
  std::reverse_copy(a.header.begin() + 8, a.header.begin() + 56, reversed.begin());
  std::memcpy(backward_key.data(), reversed.data(), 32);
  std::memcpy(backward_nonce.data(), reversed.data() + 32, 16);
  OPENSSL_cleanse(reversed.data(), reversed.size());
}

// Needs h to be at least as long as s; the callers pass a 64-byte header and four-byte literals.
bool StartsWith(std::span<const uint8_t> h, std::string_view s) {
  return std::memcmp(h.data(), s.data(), s.size()) == 0;
}

}  // namespace

Authentication::~Authentication() {
  OPENSSL_cleanse(decoding_key.data(), decoding_key.size());
  OPENSSL_cleanse(encoding_key.data(), encoding_key.size());
}

// Must run once, before a cipher is built from the keys: a second call would hash the hashes. An
// empty secret still changes the keys.
void Authentication::ApplySecret(std::span<const uint8_t> secret) {
  Sha256(decoding_key, secret, decoding_key);
  Sha256(encoding_key, secret, encoding_key);
}

ConnectionType Authentication::GetConnectionType() const {
  return {header[56], header[57], header[58], header[59]};
}

uint16_t Authentication::DataCenterID() const {
  const auto x = static_cast<int16_t>(static_cast<uint16_t>(header[60] | (header[61] << 8)));
  // Widened to 32 bits before negating, since 32768 does not fit 16 bits: -32768 gives index
  // 32767. Zero gives -1, which the cast turns into 65535, far outside the table.
  const int32_t magnitude = x < 0 ? -static_cast<int32_t>(x) : x;
  return static_cast<uint16_t>(magnitude - 1);
}

std::unique_ptr<Authentication> ServerAuthentication(std::span<const uint8_t, kHeaderSize> header) {
  auto a = std::make_unique<Authentication>();
  std::copy(header.begin(), header.end(), a->header.begin());
  DeriveKeys(*a, a->decoding_key, a->decoding_nonce, a->encoding_key, a->encoding_nonce);
  return a;
}

// Each refusal draws all 64 bytes anew. The type is written after the loop and touches neither the
// tested bytes 0-7 nor the key material in 8-55.
void GenerateRandomBytes(std::span<uint8_t, kHeaderSize> header, const ConnectionType& type) {
  while (true) {
    if (RAND_bytes(header.data(), static_cast<int>(header.size())) != 1) {
      common::Must(newError("failed to generate random bytes").AtError());
    }
    // Nothing a listener could take for another protocol, or for a header without obfuscation.
    if (header[0] == 0xEF) continue;
    if (StartsWith(header, "HEAD") || StartsWith(header, "POST") || StartsWith(header, "GET ") ||
        StartsWith(header, "OPTI") || StartsWith(header, "\xEE\xEE\xEE\xEE")) {
      continue;
    }
    if (header[4] == 0 && header[5] == 0 && header[6] == 0 && header[7] == 0) continue;
    break;
  }
  std::copy(type.begin(), type.end(), header.begin() + 56);
}

std::unique_ptr<Authentication> NewAuthentication(const ConnectionType& type) {
  auto a = std::make_unique<Authentication>();
  GenerateRandomBytes(a->header, type);
  // The key arguments are swapped against ServerAuthentication, so what one side encodes with, the
  // other decodes with.
  DeriveKeys(*a, a->encoding_key, a->encoding_nonce, a->decoding_key, a->decoding_nonce);
  return a;
}

bool IsValidConnectionType(const ConnectionType& type) {
  return type == kAbridged || type == kIntermediate;
}

std::span<const net::Address> DataCenters() {
  static const std::array<net::Address, 5> table = {
      net::ParseAddress("149.154.175.50"),  net::ParseAddress("149.154.167.51"),
      net::ParseAddress("149.154.175.100"), net::ParseAddress("149.154.167.91"),
      net::ParseAddress("149.154.171.5"),
  };
  return table;
}

Result<OpenedHeader> OpenHeader(std::span<const uint8_t, kHeaderSize> header,
                                std::span<const std::span<const uint8_t>> secrets) {
  ConnectionType first{};
  for (size_t i = 0; i < secrets.size(); ++i) {
    OpenedHeader opened;
    // Built afresh for each secret, because the previous try has hashed the keys and decrypted its
    // header copy in place.
    opened.auth = ServerAuthentication(header);
    Authentication& a = *opened.auth;
    a.ApplySecret(secrets[i]);
    opened.decrypt = crypto::NewAesCTRStream(a.decoding_key, a.decoding_nonce);
    // All 64 bytes are run through, though only the last eight matter here, so that the stream
    // stands at the client's first data byte.
    opened.decrypt->XORKeyStream(a.header, a.header);
    const ConnectionType type = a.GetConnectionType();
    if (i == 0) first = type;
    if (!IsValidConnectionType(type)) continue;
    const uint16_t dc = a.DataCenterID();
    // A valid type settles which secret is right, so a bad datacenter ends the search instead of
    // trying the next one.
    if (dc >= DataCenters().size()) {
      return std::unexpected(newError("invalid datacenter id: ", static_cast<int>(dc)));
    }
    opened.secret_index = i;
    opened.info = HeaderInfo{type, dc};
    return opened;
  }
  // With no secrets the loop does not run and the message shows four zeros.
  return std::unexpected(newError("invalid connection type: [", static_cast<int>(first[0]), " ",
                                  static_cast<int>(first[1]), " ", static_cast<int>(first[2]), " ",
                                  static_cast<int>(first[3]), "]"));
}

session::Context ContextWithSessionContext(const session::Context& ctx, SessionContext sc) {
  return ctx.WithValue(SessionContextValue{sc});
}

SessionContext SessionContextFromContext(const session::Context& ctx) {
  const SessionContextValue* v = ctx.Value<SessionContextValue>();
  return v ? v->value : SessionContext{};
}

bool Account::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const Account*>(&other);
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both; its time
  // does not depend on where the bytes differ.
  return o != nullptr && o->secret_.size() == secret_.size() &&
         CRYPTO_memcmp(o->secret_.data(), secret_.data(), secret_.size()) == 0;
}

}  // namespace norrix::proxy::mtproto
