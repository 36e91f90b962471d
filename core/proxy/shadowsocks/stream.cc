/*
 * Seals a byte stream into length-prefixed AEAD chunks and opens such a stream again, working on
 * the buffer lists that callers pass. On the way out, AEADWriter cuts a write into chunks,
 * ChunkCipher seals a length and a payload for each, and PrefixWriter can put held bytes in front.
 * On the way in, AEADReader collects received bytes, takes the salt if it has no cipher yet, and
 * opens whole chunks. The two ends stay in step only through a nonce count kept in each
 * ChunkCipher, so its calls must follow stream order exactly.
 */
#include "core/proxy/shadowsocks/stream.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "core/common/buf/buffer.h"
#include "core/common/buf/writers.h"
#include "core/common/common.h"
#include "core/common/crypto/cipher.h"
#include "core/proxy/shadowsocks/account.h"

namespace norrix::proxy::shadowsocks {
namespace {

constexpr int32_t kTag = kAEADTagSize;
constexpr int32_t kField = 2 + kTag;

[[noreturn]] void CipherFailed() {
  common::Must(newError("AEAD operation failed").AtError());
  std::abort();
}

// Runs the cipher over `parts` into `out`, cutting at both sides' piece boundaries.
bool Update(EVP_CIPHER_CTX* ctx, std::span<const std::span<const uint8_t>> parts,
            ChunkOutput& out) {
  for (std::span<const uint8_t> part : parts) {
    while (!part.empty()) {
      // Room may give less than was asked: with 5 bytes free and a part of 20, this pass converts
      // 5 and the next takes a new buffer for the other 15.
      std::span<uint8_t> dst = out.Room(static_cast<int32_t>(part.size()));
      int outl = 0;
      if (EVP_CipherUpdate(ctx, dst.data(), &outl, part.data(), static_cast<int>(dst.size())) !=
              1 ||
          static_cast<size_t>(outl) != dst.size()) {
        return false;
      }
      part = part.subspan(dst.size());
    }
  }
  return true;
}

}  // namespace

std::span<uint8_t> ChunkOutput::Room(int32_t want) {
  // free_ starts at zero, so each ChunkOutput begins with a new buffer and leaves the tail of a
  // list it was given alone. A buffer is taken only when bytes are wanted.
  if (free_ == 0) {
    out_.push_back(buf::New());
    free_ = buf::kSize;
  }
  const int32_t n = std::min(want, free_);
  free_ -= n;
  return out_.back().Extend(n);
}

void ChunkOutput::Append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    std::span<uint8_t> dst = Room(static_cast<int32_t>(bytes.size()));
    std::copy_n(bytes.begin(), dst.size(), dst.begin());
    bytes = bytes.subspan(dst.size());
  }
}

ChunkCipher::ChunkCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> subkey, bool seal)
    : ctx_(EVP_CIPHER_CTX_new()), seal_(seal) {
  // Only the key is set here. Begin later passes a null cipher and key, which keeps this key and
  // changes the nonce alone.
  if (ctx_ == nullptr ||
      EVP_CipherInit_ex2(ctx_, cipher, subkey.data(), nullptr, seal ? 1 : 0, nullptr) != 1) {
    CipherFailed();
  }
}

ChunkCipher::~ChunkCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool ChunkCipher::Begin() {
  // Nonces count from zero as a little-endian number.
  if (first_) {
    first_ = false;
  } else {
    // Adds one with carry: after 255 the first byte wraps to 0 and the second becomes 1, giving
    // 256. The loop stops at the first byte that did not wrap.
    for (uint8_t& b : nonce_) {
      if (++b != 0) break;
    }
  }
  return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce_.data(), seal_ ? 1 : 0, nullptr) == 1;
}

void ChunkCipher::Seal(std::span<const std::span<const uint8_t>> parts, ChunkOutput& out) {
  std::array<uint8_t, kTag> tag{};
  int outl = 0;
  // The tag is asked for as a parameter: the control interface would translate the request
  // into one first, a cost paid per chunk.
  OSSL_PARAM get_tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  // The order is fixed: the tag exists only once EVP_CipherFinal_ex has run, and that call adds no
  // ciphertext, hence the check that outl is 0.
  if (!Begin() || !Update(ctx_, parts, out) || EVP_CipherFinal_ex(ctx_, tag.data(), &outl) != 1 ||
      outl != 0 || EVP_CIPHER_CTX_get_params(ctx_, get_tag) != 1) {
    CipherFailed();
  }
  out.Append(tag);
}

Error ChunkCipher::Open(std::span<const std::span<const uint8_t>> parts,
                        std::span<const uint8_t> tag, ChunkOutput& out) {
  if (!Begin() ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<uint8_t*>(tag.data())) != 1 ||
      !Update(ctx_, parts, out)) {
    CipherFailed();
  }
  std::array<uint8_t, kTag> rest{};
  int outl = 0;
  // The tag is compared only here, once Update has already written the plaintext.
  if (EVP_CipherFinal_ex(ctx_, rest.data(), &outl) != 1) return crypto::AuthenticationFailedError();
  return Error();
}

Error ChunkCipher::OpenField(std::span<const uint8_t> sealed, std::span<const uint8_t> tag,
                             std::span<uint8_t> out) {
  int outl = 0;
  if (!Begin() ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<uint8_t*>(tag.data())) != 1 ||
      EVP_CipherUpdate(ctx_, out.data(), &outl, sealed.data(), static_cast<int>(sealed.size())) !=
          1) {
    CipherFailed();
  }
  std::array<uint8_t, kTag> rest{};
  if (EVP_CipherFinal_ex(ctx_, rest.data(), &outl) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return crypto::AuthenticationFailedError();
  }
  return Error();
}

PrefixWriter::PrefixWriter(std::shared_ptr<buf::ByteWriter> sink)
    : sink_(buf::NewWriter(std::move(sink))) {}

void PrefixWriter::Hold(std::span<const uint8_t> bytes) { buf::MergeBytes(prefix_, bytes); }

void PrefixWriter::Prepend(buf::MultiBuffer& mb) {
  if (prefix_.size() == 0) return;
  buf::MergeMulti(prefix_, mb);
  mb = std::exchange(prefix_, buf::MultiBuffer());
}

Error PrefixWriter::TryFlush() {
  if (!Holding()) return Error();
  // The prefix is given up before the attempt. If only part of it goes out, the rest is released
  // and the error stands, so a second call finds nothing to send.
  buf::MultiBuffer mb = std::exchange(prefix_, buf::MultiBuffer());
  if (std::optional<Error> wrote = sink_->TryWriteMultiBuffer(mb)) return *wrote;
  buf::ReleaseMulti(mb);
  return newError("failed to write IV");
}

Awaitable<Error> PrefixWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  Prepend(mb);
  return sink_->WriteMultiBuffer(std::move(mb));
}

std::optional<Error> PrefixWriter::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  // After this the held bytes belong to mb. When the sink returns no value, the unsent part of
  // them is still in mb, which the caller has to write next.
  Prepend(mb);
  return sink_->TryWriteMultiBuffer(mb);
}

Awaitable<buf::IoResult> PrefixWriter::Write(std::span<const uint8_t> src) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, src);
  Prepend(mb);
  Error err = co_await sink_->WriteMultiBuffer(std::move(mb));
  co_return buf::IoResult{err ? 0 : src.size(), err};
}

AEADWriter::AEADWriter(std::unique_ptr<ChunkCipher> cipher, std::shared_ptr<buf::Writer> writer)
    : cipher_(std::move(cipher)), writer_(std::move(writer)) {}

// Cuts mb into chunks without regard to its buffer boundaries. A write of 20000 bytes gives
// payloads of 16383 and 3617, whose length fields are 3F FF and 0E 21.
void AEADWriter::SealAll(buf::MultiBuffer& mb) {
  // New chunks go behind any still waiting in sealed_, which keeps the wire order equal to the
  // nonce order.
  ChunkOutput out(sealed_);
  size_t index = 0;
  int32_t offset = 0;  // bytes of mb[index] sealed already
  int32_t left = mb.Len();
  while (left > 0) {
    const int32_t n = std::min<int32_t>(left, kMaxAEADPayload);
    parts_.clear();
    for (int32_t want = n; want > 0;) {
      std::span<const uint8_t> rest = mb[index].Bytes().subspan(static_cast<size_t>(offset));
      if (rest.empty()) {
        ++index;
        offset = 0;
        continue;
      }
      const auto take = static_cast<int32_t>(std::min<size_t>(rest.size(), want));
      parts_.push_back(rest.first(static_cast<size_t>(take)));
      offset += take;
      want -= take;
    }
    const std::array<uint8_t, 2> size{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    const std::span<const uint8_t> field[] = {size};
    cipher_->Seal(field, out);
    cipher_->Seal(parts_, out);
    left -= n;
  }
  // These spans point into mb and would dangle once it is released.
  parts_.clear();
  buf::ReleaseMulti(mb);
}

Awaitable<Error> AEADWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  SealAll(mb);
  if (sealed_.size() == 0) co_return Error();
  co_return co_await writer_->WriteMultiBuffer(std::exchange(sealed_, buf::MultiBuffer()));
}

std::optional<Error> AEADWriter::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  SealAll(mb);
  if (sealed_.size() == 0) return Error();
  std::optional<Error> wrote = writer_->TryWriteMultiBuffer(sealed_);
  // A value means the write ended, well or with an error, so nothing is kept. Without one, sealed_
  // holds what the sink left, and mb is empty either way because its bytes are sealed.
  if (wrote) buf::ReleaseMulti(sealed_);
  return wrote;
}

AEADReader::AEADReader(std::unique_ptr<ChunkCipher> cipher, std::shared_ptr<buf::Reader> source)
    : cipher_(std::move(cipher)), source_(std::move(source)) {}

AEADReader::AEADReader(const EVP_CIPHER* cipher, std::span<const uint8_t> key, int32_t salt_size,
                       std::shared_ptr<buf::Reader> source)
    : source_(std::move(source)),
      evp_(cipher),
      key_(key.begin(), key.end()),
      salt_size_(salt_size) {}

AEADReader::~AEADReader() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Fills parts_ with views into held_, valid until held_ changes. With buffers of 10 and 20 bytes,
// from 8 and n 5 give the last 2 bytes of the first and 3 of the second.
void AEADReader::Pieces(int32_t from, int32_t n) {
  parts_.clear();
  for (const buf::Buffer& b : held_) {
    if (n == 0) return;
    std::span<const uint8_t> bytes = b.Bytes();
    if (from >= static_cast<int32_t>(bytes.size())) {
      from -= static_cast<int32_t>(bytes.size());
      continue;
    }
    bytes = bytes.subspan(static_cast<size_t>(from));
    from = 0;
    const size_t take = std::min(bytes.size(), static_cast<size_t>(n));
    parts_.push_back(bytes.first(take));
    n -= static_cast<int32_t>(take);
  }
}

void AEADReader::Peek(int32_t from, std::span<uint8_t> out) {
  Pieces(from, static_cast<int32_t>(out.size()));
  crypto::Gather(out, parts_);
}

void AEADReader::Consume(int32_t n) {
  while (n > 0 && held_.size() > 0) {
    buf::Buffer& front = held_.front();
    if (front.Len() > n) {
      front.Advance(n);
      return;
    }
    n -= front.Len();
    buf::Buffer drained = buf::SplitFirst(held_);
  }
}

std::optional<Result<buf::MultiBuffer>> AEADReader::Decode() {
  const int32_t held = held_.Len();
  int32_t at = 0;
  if (!cipher_) {
    if (held < salt_size_) return std::nullopt;
    std::vector<uint8_t> salt(static_cast<size_t>(salt_size_));
    Peek(0, salt);
    at = salt_size_;
    const int32_t key_size = EVP_CIPHER_get_key_length(evp_);
    std::vector<uint8_t> subkey = AEADSubkey(key_, salt, key_size);
    cipher_ = std::make_unique<ChunkCipher>(evp_, subkey, false);
    OPENSSL_cleanse(subkey.data(), subkey.size());
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }
  buf::MultiBuffer out;
  ChunkOutput output(out);
  Error err;
  while (true) {
    if (size_ < 0) {
      if (held - at < kField) break;
      std::array<uint8_t, kField> field{};
      Peek(at, field);
      std::array<uint8_t, 2> size{};
      err = cipher_->OpenField(std::span(field).first(2), std::span(field).subspan(2), size);
      if (err) break;
      const int32_t payload = (size[0] << 8) | size[1];
      if (payload > kMaxAEADPayload) {
        err = newError("chunk size too large: ", payload);
        break;
      }
      // Kept across calls, since opening the field has used up its nonce: opening it again after
      // more bytes arrive would run under the next nonce and fail.
      size_ = payload;
      at += kField;
    }
    // A payload is opened only when its tag is here too: a size of 1000 waits for 1016 bytes.
    if (held - at < size_ + kTag) break;
    std::array<uint8_t, kTag> tag{};
    // Peek overwrites parts_, so the tag is copied out before Pieces collects the payload there.
    Peek(at + size_, tag);
    Pieces(at, size_);
    err = cipher_->Open(parts_, tag, output);
    if (err) break;
    at += size_ + kTag;
    size_ = -1;
  }
  // Consume frees buffers that these spans refer to.
  parts_.clear();
  Consume(at);
  if (err) {
    // Unauthenticated plaintext never reaches the caller.
    for (buf::Buffer& b : out) OPENSSL_cleanse(b.Bytes().data(), static_cast<size_t>(b.Len()));
    // Chunks that opened earlier in this same pass are dropped as well.
    buf::ReleaseMulti(out);
    failed_ = err;
    return std::unexpected(err);
  }
  if (out.size() == 0) return std::nullopt;
  return out;
}

std::optional<Result<buf::MultiBuffer>> AEADReader::Received(Result<buf::MultiBuffer> read) {
  if (read) {
    buf::MergeMulti(held_, *read);
    return std::nullopt;
  }
  Error err = read.error();
  if (buf::IsEndOfStream(err)) {
    // The stream may end only between chunks. A length already opened counts as being inside one,
    // even with no bytes held.
    const bool at_boundary = held_.Len() == 0 && size_ < 0;
    if (!cipher_) {
      // Even an end before the first byte is an error while the salt is missing; the cause tells
      // it apart from a salt cut short.
      err = newError("failed to read IV")
                .Base(at_boundary ? buf::EndOfStream() : buf::UnexpectedEndOfStream());
    } else if (!at_boundary) {
      err = buf::UnexpectedEndOfStream();
    }
  }
  failed_ = err;
  return std::unexpected(err);
}

Awaitable<Result<buf::MultiBuffer>> AEADReader::ReadMultiBuffer() {
  while (true) {
    if (failed_) co_return std::unexpected(failed_);
    if (std::optional<Result<buf::MultiBuffer>> opened = Decode()) co_return std::move(*opened);
    Result<buf::MultiBuffer> read = co_await source_->ReadMultiBuffer();
    if (std::optional<Result<buf::MultiBuffer>> end = Received(std::move(read))) {
      co_return std::move(*end);
    }
  }
}

std::optional<Result<buf::MultiBuffer>> AEADReader::TryReadMultiBuffer() {
  while (true) {
    if (failed_) return std::unexpected(failed_);
    if (std::optional<Result<buf::MultiBuffer>> opened = Decode()) return opened;
    std::optional<Result<buf::MultiBuffer>> read = source_->Poller()->TryReadMultiBuffer();
    if (!read) return std::nullopt;
    if (std::optional<Result<buf::MultiBuffer>> end = Received(std::move(*read))) return end;
  }
}

}  // namespace norrix::proxy::shadowsocks
