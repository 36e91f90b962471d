#include "core/common/crypto/auth.h"

#include <array>
#include <cstring>

#include "core/common/buf/writers.h"
#include "core/common/bytespool/pool.h"
#include "core/common/common.h"
#include "core/common/dice/dice.h"

namespace norrix::crypto {

namespace {

constexpr errors::Component newError{"core/common/crypto"};

// A soft read found the next chunk not buffered whole yet. Never leaves ReadMultiBuffer.
const Error& WaitingForMoreData() {
  static const Error* err = new Error(newError("waiting for more data"));
  return *err;
}

// Padding bytes only need to vary: a per-thread xorshift generator seeded from the process-wide
// one, so that filling padding takes no lock.
void FillPadding(std::span<uint8_t> dst) {
  thread_local uint64_t state =
      (uint64_t{dice::RollUint32()} << 32 | dice::RollUint32()) | 1;  // never 0
  size_t i = 0;
  while (i < dst.size()) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    uint64_t v = state;
    size_t n = std::min(dst.size() - i, sizeof v);
    std::memcpy(dst.data() + i, &v, n);
    i += n;
  }
}

}  // namespace

BytesGenerator GenerateEmptyBytes() {
  return []() -> std::span<const uint8_t> { return {}; };
}

BytesGenerator GenerateIncreasingNonce(std::span<const uint8_t> initial) {
  auto nonce = std::make_shared<std::vector<uint8_t>>(initial.begin(), initial.end());
  return [nonce]() -> std::span<const uint8_t> {
    for (uint8_t& b : *nonce) {
      if (++b != 0) break;
    }
    return *nonce;
  };
}

BytesGenerator GenerateInitialAEADNonce() {
  std::array<uint8_t, 12> all_ones;
  all_ones.fill(0xFF);
  return GenerateIncreasingNonce(all_ones);
}

std::span<const uint8_t> AEADAuthenticator::NextNonce() { return nonce_(); }

Result<size_t> AEADAuthenticator::Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) {
  std::span<const uint8_t> nonce = NextNonce();
  if (nonce.size() != aead_->NonceSize()) {
    return std::unexpected(newError("invalid AEAD nonce size: ", nonce.size()));
  }
  std::span<const uint8_t> ad;
  if (ad_) ad = ad_();
  return aead_->Seal(out, nonce, plaintext, ad);
}

Result<size_t> AEADAuthenticator::Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) {
  std::span<const uint8_t> nonce = NextNonce();
  if (nonce.size() != aead_->NonceSize()) {
    return std::unexpected(newError("invalid AEAD nonce size: ", nonce.size()));
  }
  std::span<const uint8_t> ad;
  if (ad_) ad = ad_();
  return aead_->Open(out, nonce, sealed, ad);
}

std::span<uint8_t> AEADChunkSizeParser::Encode(uint16_t size, std::span<uint8_t> dst) {
  const auto overhead = static_cast<uint16_t>(auth_->Overhead());
  const auto value = static_cast<uint16_t>(size - overhead);
  dst[0] = static_cast<uint8_t>(value >> 8);
  dst[1] = static_cast<uint8_t>(value);
  std::span<uint8_t> field = dst.first(static_cast<size_t>(SizeBytes()));
  Result<size_t> n = auth_->Seal(field, field.first(2));
  if (!n) common::Must(n.error());
  return field;
}

Result<uint16_t> AEADChunkSizeParser::Decode(std::span<const uint8_t> field) {
  std::array<uint8_t, 2> value;
  Result<size_t> n = auth_->Open(value, field);
  if (!n) return std::unexpected(n.error());
  if (*n != value.size()) return std::unexpected(newError("invalid size field length: ", *n));
  return static_cast<uint16_t>(((value[0] << 8) | value[1]) + auth_->Overhead());
}

AuthenticationWriter::AuthenticationWriter(std::shared_ptr<Authenticator> auth,
                                           std::shared_ptr<ChunkSizeEncoder> size_encoder,
                                           std::shared_ptr<buf::Writer> writer,
                                           protocol::TransferType transfer_type,
                                           std::shared_ptr<PaddingLengthGenerator> padding)
    : auth_(std::move(auth)),
      size_encoder_(std::move(size_encoder)),
      writer_(std::move(writer)),
      transfer_type_(transfer_type),
      padding_(std::move(padding)) {}

Error AuthenticationWriter::SealInPlace(buf::Buffer& b, int32_t n) {
  // The padding length is drawn before the size field is encoded: a masking size encoder draws
  // from the same sequence, and the reader draws in this order too.
  const int32_t padding = padding_ ? padding_->NextPaddingLen() : 0;
  const int32_t size_bytes = size_encoder_->SizeBytes();
  const auto overhead = static_cast<int32_t>(auth_->Overhead());
  const int32_t size = n + overhead + padding;
  if (size_bytes + size > buf::kSize) return newError("size too large: ", size);

  size_encoder_->Encode(static_cast<uint16_t>(size), b.BytesTo(size_bytes));
  b.Extend(overhead);
  std::span<uint8_t> sealed = b.BytesRange(size_bytes, size_bytes + n + overhead);
  Result<size_t> got = auth_->Seal(sealed, sealed.first(static_cast<size_t>(n)));
  if (!got) return got.error();
  FillPadding(b.Extend(padding));
  return {};
}

Result<buf::Buffer> AuthenticationWriter::Seal(std::span<const uint8_t> plaintext) {
  const int32_t size_bytes = size_encoder_->SizeBytes();
  const auto overhead = static_cast<int32_t>(auth_->Overhead());
  const int32_t max_padding = padding_ ? padding_->MaxPaddingLen() : 0;
  const auto n = static_cast<int32_t>(plaintext.size());
  // Refused before anything is drawn: a chunk that is never written must not take a padding
  // length (or a mask) from the sequence the reader follows.
  if (static_cast<int64_t>(size_bytes) + n + overhead + max_padding > buf::kSize) {
    return std::unexpected(newError("size too large: ", n + overhead + max_padding));
  }
  buf::Buffer b = buf::New();
  b.Extend(size_bytes);
  b.Write(plaintext);
  Error err = SealInPlace(b, n);
  if (err) return std::unexpected(err);
  return b;
}

Awaitable<Error> AuthenticationWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (mb.IsEmpty()) {
    buf::ReleaseMulti(mb);
    Result<buf::Buffer> end = Seal({});
    if (!end) co_return end.error();
    co_return co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(*end)));
  }

  buf::MultiBuffer out;
  if (transfer_type_ == protocol::TransferType::kPacket) {
    out.reserve(mb.size());
    for (buf::Buffer& datagram : mb) {
      if (datagram.IsEmpty()) continue;
      Result<buf::Buffer> chunk = Seal(datagram.Bytes());
      if (!chunk) continue;  // a datagram too large for a chunk is dropped
      out.push_back(std::move(*chunk));
    }
    buf::ReleaseMulti(mb);
    if (out.size() == 0) co_return Error();
    co_return co_await writer_->WriteMultiBuffer(std::move(out));
  }

  const int32_t size_bytes = size_encoder_->SizeBytes();
  const int32_t max_padding = padding_ ? padding_->MaxPaddingLen() : 0;
  const int32_t payload =
      buf::kSize - static_cast<int32_t>(auth_->Overhead()) - size_bytes - max_padding;
  if (payload <= 0) {
    buf::ReleaseMulti(mb);
    co_return newError("size too large: ", buf::kSize - payload + 1 - size_bytes);
  }
  out.reserve(mb.size() + 10);
  while (!mb.IsEmpty()) {
    // The plaintext goes straight behind the room for the size field and is sealed in place.
    buf::Buffer b = buf::New();
    b.Extend(size_bytes);
    const int32_t n = buf::SplitBytes(mb, b.Extend(payload));
    b.Resize(0, size_bytes + n);
    Error err = SealInPlace(b, n);
    if (err) {
      buf::ReleaseMulti(out);
      buf::ReleaseMulti(mb);
      co_return err;
    }
    out.push_back(std::move(b));
  }
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

AuthenticationReader::AuthenticationReader(std::shared_ptr<Authenticator> auth,
                                           std::shared_ptr<ChunkSizeDecoder> size_decoder,
                                           std::shared_ptr<buf::BufferedReader> reader,
                                           protocol::TransferType transfer_type,
                                           std::shared_ptr<PaddingLengthGenerator> padding)
    : auth_(std::move(auth)),
      size_decoder_(std::move(size_decoder)),
      reader_(std::move(reader)),
      size_bytes_(static_cast<size_t>(size_decoder_->SizeBytes())),
      padding_(std::move(padding)) {}

Awaitable<Error> AuthenticationReader::ReadChunk(bool soft, buf::MultiBuffer& out) {
  if (soft && reader_->BufferedBytes() < static_cast<int32_t>(size_bytes_.size())) {
    co_return WaitingForMoreData();
  }
  if (done_) co_return buf::EndOfStream();

  int32_t size = 0;
  int32_t padding = 0;
  if (has_size_) {
    size = size_;
    padding = padding_len_;
    has_size_ = false;
  } else {
    buf::IoResult r = co_await buf::ReadFull(*reader_, size_bytes_);
    if (r.err) co_return r.err;
    padding = padding_ ? padding_->NextPaddingLen() : 0;
    Result<uint16_t> decoded = size_decoder_->Decode(size_bytes_);
    if (!decoded) co_return decoded.error();
    size = *decoded;
  }

  // A chunk must hold at least the sealing overhead and its padding; anything smaller is refused
  // before any length is derived from it.
  const auto overhead = static_cast<int32_t>(auth_->Overhead());
  if (size < padding + overhead) {
    co_return newError("invalid chunk size: ", size, " (padding ", padding, ", overhead ", overhead,
                       ")");
  }
  if (soft && reader_->BufferedBytes() < size) {
    size_ = static_cast<uint16_t>(size);
    padding_len_ = static_cast<uint16_t>(padding);
    has_size_ = true;
    co_return WaitingForMoreData();
  }

  const int32_t sealed_len = size - padding;
  size_t plain_len = 0;
  if (size > buf::kSize) {
    bytespool::Slice area = bytespool::Alloc(size);
    std::span<uint8_t> bytes = area.span().first(static_cast<size_t>(size));
    buf::IoResult r = co_await buf::ReadFull(*reader_, bytes);
    Error err = r.err;
    if (!err) {
      std::span<uint8_t> sealed = bytes.first(static_cast<size_t>(sealed_len));
      Result<size_t> opened = auth_->Open(sealed, sealed);
      if (opened) {
        plain_len = *opened;
        buf::MergeBytes(out, sealed.first(plain_len));
      } else {
        err = opened.error();
      }
    }
    bytespool::Free(std::move(area));
    if (err) co_return err;
  } else {
    buf::Buffer b = buf::New();
    buf::IoResult r = co_await b.ReadFullFrom(*reader_, size);
    if (r.err) co_return r.err;
    std::span<uint8_t> sealed = b.BytesTo(sealed_len);
    Result<size_t> opened = auth_->Open(sealed, sealed);
    if (!opened) co_return opened.error();
    plain_len = *opened;
    b.Resize(0, static_cast<int32_t>(plain_len));
    if (plain_len > 0) out.push_back(std::move(b));
  }

  // The end chunk: its empty data was sealed and has been opened like any other chunk.
  if (plain_len == 0) {
    done_ = true;
    co_return buf::EndOfStream();
  }
  co_return Error();
}

Awaitable<Result<buf::MultiBuffer>> AuthenticationReader::ReadMultiBuffer() {
  buf::MultiBuffer out;
  out.reserve(16);
  Error err = co_await ReadChunk(false, out);
  if (err) co_return std::unexpected(err);
  for (int i = 0; i < 15; ++i) {
    err = co_await ReadChunk(true, out);
    if (!err) continue;
    if (err == WaitingForMoreData() || err == buf::EndOfStream()) break;
    co_return std::unexpected(err);
  }
  co_return out;
}

std::shared_ptr<AuthenticationWriter> NewAuthenticationWriter(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeEncoder> size_encoder,
    std::shared_ptr<buf::ByteWriter> sink, protocol::TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding) {
  return std::make_shared<AuthenticationWriter>(std::move(auth), std::move(size_encoder),
                                                buf::NewWriter(std::move(sink)), transfer_type,
                                                std::move(padding));
}

std::shared_ptr<AuthenticationReader> NewAuthenticationReader(
    std::shared_ptr<Authenticator> auth, std::shared_ptr<ChunkSizeDecoder> size_decoder,
    std::shared_ptr<buf::ByteReader> source, protocol::TransferType transfer_type,
    std::shared_ptr<PaddingLengthGenerator> padding) {
  return std::make_shared<AuthenticationReader>(std::move(auth), std::move(size_decoder),
                                                AsBufferedReader(std::move(source)), transfer_type,
                                                std::move(padding));
}

}  // namespace norrix::crypto
