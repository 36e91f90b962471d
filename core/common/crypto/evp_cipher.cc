/*
 * Implements stream ciphers and AEADs on OpenSSL EVP contexts. For the AEAD, single-span and
 * appending calls end up in SealParts and OpenParts, which gather scattered input into the output
 * and then feed the context in a fixed order: nonce, additional data, payload, final step. A
 * context is set up once per direction, and later messages supply just a new nonce. Misuse and
 * library failures end in Fatal; sealed input that is too short or fails its tag check comes back
 * as an Error.
 */
#include "core/common/crypto/evp_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norrix::crypto {

namespace {
constexpr errors::Component newError{"core/common/crypto"};
}  // namespace

const Error& AuthenticationFailedError() {
  static const Error err = newError("message authentication failed");
  return err;
}

void AEAD::SealAppend(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
  const size_t start = dst.size();
  // The inputs must not point into dst, since this resize may move its storage before Seal reads
  // them.
  dst.resize(start + plaintext.size() + Overhead());
  Seal(std::span(dst).subspan(start), nonce, plaintext, ad);
}

Error AEAD::OpenAppend(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> sealed, std::span<const uint8_t> ad) {
  // Tested before the subtraction below, which would wrap around for input shorter than the tag.
  // With a 16-byte tag, 20 sealed bytes grow dst by 4.
  if (sealed.size() < Overhead()) return AuthenticationFailedError();
  const size_t start = dst.size();
  dst.resize(start + sealed.size() - Overhead());
  auto n = Open(std::span(dst).subspan(start), nonce, sealed, ad);
  if (!n) {
    dst.resize(start);
    return n.error();
  }
  return {};
}

size_t Gather(std::span<uint8_t> dst, std::span<const std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (std::span<const uint8_t> p : parts) {
    // n stays at or below dst.size(), so this subtraction cannot wrap.
    if (dst.size() - n < p.size()) internal::Fatal("crypto: gathering into a too short area");
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!p.empty()) std::memcpy(dst.data() + n, p.data(), p.size());
    n += p.size();
  }
  return n;
}

namespace internal {

void Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// The fetched reference is not released here, so cipher objects can hold the raw pointer. Nothing
// is cached either: each call looks the name up again.
const EVP_CIPHER* FetchCipher(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) Fatal("a cipher is missing from the cryptographic library");
  return cipher;
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP lengths are int: larger inputs go through in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

// Callers advance by the input length, so a piece whose output count differs from its input count
// is treated as a failure. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one
// succeeds without a library call.
bool UpdateAll(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  while (len > 0) {
    const size_t piece = std::min(len, kMaxPiece);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(outl) != piece) {
      return false;
    }
    out += piece;
    in += piece;
    len -= piece;
  }
  return true;
}

CtxPtr NewCtx(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* iv,
              bool encrypt) {
  // The library receives a bare pointer and reads as many key bytes as the cipher wants, so the
  // length has to be checked here. A null iv sets up the key alone.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    Fatal("crypto: bad key length");
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1) {
    Fatal("crypto: cannot set up a cipher");
  }
  return ctx;
}

// The context is never finalized or reset, so its internal position carries the key stream from
// one call to the next, even from the middle of a block.
class EvpStream final : public StreamCipher {
 public:
  explicit EvpStream(CtxPtr ctx) : ctx_(std::move(ctx)) {}

  void XORKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src) override {
    if (dst.size() < src.size()) Fatal("crypto: output shorter than input");
    if (!UpdateAll(ctx_.get(), dst.data(), src.data(), src.size())) {
      Fatal("crypto: stream cipher failed");
    }
  }

 private:
  CtxPtr ctx_;
};

class EvpAead final : public AEAD {
 public:
  EvpAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key, size_t nonce_size,
          size_t tag_size)
      : cipher_(cipher), key_len_(key.size()), nonce_size_(nonce_size), tag_size_(tag_size) {
    // The second test keeps the copy below within key_, which holds at most 32 bytes.
    if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) ||
        key.size() > key_.size()) {
      Fatal("crypto: bad key length");
    }
    std::copy(key.begin(), key.end(), key_.begin());
  }
  // A plain memset on a dying object could be dropped as a dead store; OPENSSL_cleanse is not.
  ~EvpAead() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  size_t NonceSize() const override { return nonce_size_; }
  size_t Overhead() const override { return tag_size_; }

  size_t Seal(std::span<uint8_t> out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) override {
    // The library seals in place as well as between separate areas.
    const std::span<const uint8_t> parts[] = {plaintext};
    return SealParts(out, nonce, parts, ad);
  }

  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> sealed, std::span<const uint8_t> ad) override {
    const std::span<const uint8_t> parts[] = {sealed};
    return OpenParts(out, nonce, parts, ad);
  }

  size_t SealParts(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                   std::span<const std::span<const uint8_t>> parts,
                   std::span<const uint8_t> ad) override {
    if (nonce.size() != nonce_size_) Fatal("crypto: bad nonce length");
    size_t n = 0;
    for (std::span<const uint8_t> p : parts) n += p.size();
    if (out.size() < n + tag_size_) Fatal("crypto: output too short to seal");
    // One update over contiguous bytes costs less than an update per piece (each adds the
    // library's call overhead and a partial-block step): several pieces are gathered into out
    // and sealed there in place.
    std::span<const uint8_t> gathered[1];
    if (parts.size() > 1) {
      gathered[0] = out.first(Gather(out, parts));
      // parts now views gathered, which is why that array is declared outside this branch. From
      // here out is both source and target.
      parts = gathered;
    }
    EVP_CIPHER_CTX* ctx = Ctx(seal_ctx_, true);
    // Null cipher and key keep the prepared key schedule and replace the nonce alone. Additional
    // data must go in before the first payload byte.
    bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
              AddData(ctx, ad);
    uint8_t* at = out.data();
    for (std::span<const uint8_t> p : parts) {
      ok = ok && UpdateAll(ctx, at, p.data(), p.size());
      at += p.size();
    }
    int outl = 0;
    // The final step must yield no bytes, so at still points just past the ciphertext, where the
    // tag belongs. The tag can be fetched only after that step.
    ok = ok && EVP_CipherFinal_ex(ctx, at, &outl) == 1 && outl == 0 && GetTag(ctx, at);
    if (!ok) Fatal("crypto: sealing failed");
    return n + tag_size_;
  }

  Result<size_t> OpenParts(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                           std::span<const std::span<const uint8_t>> parts,
                           std::span<const uint8_t> ad) override {
    if (nonce.size() != nonce_size_) Fatal("crypto: bad nonce length");
    size_t total = 0;
    for (std::span<const uint8_t> p : parts) total += p.size();
    // A short input comes from the data rather than from misuse, so it is an ordinary
    // authentication failure.
    if (total < tag_size_) return std::unexpected(AuthenticationFailedError());
    const size_t n = total - tag_size_;
    if (out.size() < n) Fatal("crypto: output too short to open");
    // The tag is gathered first: opening in place overwrites the ciphertext in front of it.
    std::array<uint8_t, 16> tag;
    if (tag_size_ > tag.size()) Fatal("crypto: bad tag length");
    size_t pos = 0;
    size_t pieces = 0;  // pieces that hold ciphertext
    for (std::span<const uint8_t> p : parts) {
      // Copies the bytes of p that lie at or beyond stream offset n. With parts of 10 and 14 bytes
      // and a 16-byte tag, n is 8: the first part gives tag[0] and tag[1], the second tag[2] to
      // tag[15], and pieces stays 1, so nothing needs gathering.
      for (size_t i = pos < n ? n - pos : 0; i < p.size(); ++i) tag[pos + i - n] = p[i];
      if (pos < n && !p.empty()) ++pieces;
      pos += p.size();
    }
    // As for sealing: ciphertext in several pieces is gathered into out and opened in place.
    std::span<const uint8_t> gathered[1];
    if (pieces > 1) {
      size_t at = 0;
      for (std::span<const uint8_t> p : parts) {
        // Once at reaches n, take is 0, so parts that hold only tag bytes are passed over.
        const size_t take = std::min(p.size(), n - at);
        if (take > 0) std::memcpy(out.data() + at, p.data(), take);
        at += take;
      }
      gathered[0] = out.first(n);
      parts = gathered;
    }
    EVP_CIPHER_CTX* ctx = Ctx(open_ctx_, false);
    bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size_),
                                  tag.data()) == 1 &&
              AddData(ctx, ad);
    size_t done = 0;
    for (std::span<const uint8_t> p : parts) {
      // Stops at the end of the ciphertext so that tag bytes are not deciphered as payload. With n
      // of 0 no payload goes in, and the final step still checks the additional data.
      if (done == n) break;
      const size_t take = std::min(p.size(), n - done);
      ok = ok && UpdateAll(ctx, out.data() + done, p.data(), take);
      done += take;
    }
    // A wrong tag shows up only in the final step, so a failure before it means the library
    // refused a call.
    if (!ok) Fatal("crypto: opening failed");
    int outl = 0;
    // The plaintext already lies in out when the tag is compared. After a failed opening in place
    // the ciphertext is therefore gone, and another attempt needs its own copy.
    if (EVP_CipherFinal_ex(ctx, out.data() + n, &outl) != 1) {
      // Unauthenticated plaintext never reaches the caller.
      if (n > 0) OPENSSL_cleanse(out.data(), n);
      return std::unexpected(AuthenticationFailedError());
    }
    return n;
  }

 private:
  // The key is set without a nonce, which SealParts and OpenParts supply for each message.
  EVP_CIPHER_CTX* Ctx(CtxPtr& slot, bool encrypt) {
    // Each direction prepares its key schedule on first use; many objects are used one way only.
    if (!slot) slot = NewCtx(cipher_, std::span(key_.data(), key_len_), nullptr, encrypt);
    return slot.get();
  }

  // The tag of the message just finished, asked for as a parameter: the control interface would
  // translate the request into one first, a cost paid per chunk.
  bool GetTag(EVP_CIPHER_CTX* ctx, uint8_t* dst) const {
    OSSL_PARAM get_tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst, tag_size_),
        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(ctx, get_tag) == 1;
  }

  static bool AddData(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> ad) {
    size_t len = ad.size();
    const uint8_t* p = ad.data();
    while (len > 0) {
      const size_t piece = std::min(len, kMaxPiece);
      int outl = 0;
      // A null output pointer marks the bytes as additional data instead of payload.
      if (EVP_CipherUpdate(ctx, nullptr, &outl, p, static_cast<int>(piece)) != 1) return false;
      p += piece;
      len -= piece;
    }
    return true;
  }

  const EVP_CIPHER* cipher_;
  // Kept for the object's lifetime because either context may be created late; key_len_ tells how
  // many bytes are in use.
  std::array<uint8_t, 32> key_{};
  size_t key_len_;
  size_t nonce_size_;
  size_t tag_size_;
  CtxPtr seal_ctx_;
  CtxPtr open_ctx_;
};

}  // namespace

std::unique_ptr<StreamCipher> NewEvpStream(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                           std::span<const uint8_t> iv, bool encrypt) {
  if (iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher))) {
    Fatal("crypto: bad IV length");
  }
  // The direction matters for CFB, whose key stream depends on the ciphertext; CTR and ChaCha20 do
  // the same XOR both ways.
  return std::make_unique<EvpStream>(NewCtx(cipher, key, iv.data(), encrypt));
}

// nonce_size is not passed on to the library, whose contexts read the cipher's default IV length,
// so the two must agree.
std::unique_ptr<AEAD> NewEvpAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                 size_t nonce_size, size_t tag_size) {
  return std::make_unique<EvpAead>(cipher, key, nonce_size, tag_size);
}

}  // namespace internal
}  // namespace norrix::crypto
