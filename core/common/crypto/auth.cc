#include "core/common/crypto/auth.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/common/buf/writers.h"
#include "core/common/bytespool/pool.h"
#include "core/common/common.h"
#include "core/common/dice/dice.h"

namespace norrix::crypto {

namespace {

constexpr errors::Component newError{"core/common/crypto"};

// The most chunks one read of an AuthenticationReader returns: as many full chunks as a vectored
// socket read brings in at most (32 buffers), so that each such read is passed on downstream in
// one write rather than several.
constexpr int kMaxChunksPerRead = 32;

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

// Collects into `parts` the first n bytes of `mb`, piece by piece, without copying them.
void PiecesOf(const buf::MultiBuffer& mb, size_t first, int32_t n,
              std::vector<std::span<const uint8_t>>& parts) {
  parts.clear();
  for (size_t i = first; i < mb.size() && n > 0; ++i) {
    std::span<const uint8_t> bytes = mb[i].Bytes();
    const size_t take = std::min(bytes.size(), static_cast<size_t>(n));
    if (take == 0) continue;
    parts.push_back(bytes.first(take));
    n -= static_cast<int32_t>(take);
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

Result<size_t> Authenticator::SealParts(std::span<uint8_t> out,
                                        std::span<const std::span<const uint8_t>> parts) {
  const size_t n = Gather(out, parts);
  return Seal(out, out.first(n));
}

Result<size_t> Authenticator::OpenParts(std::span<uint8_t> out,
                                        std::span<const std::span<const uint8_t>> parts) {
  const size_t n = Gather(out, parts);
  return Open(out, out.first(n));
}

Result<AEADAuthenticator::NonceAndData> AEADAuthenticator::Next() {
  std::span<const uint8_t> nonce = nonce_();
  if (nonce.size() != aead_->NonceSize()) {
    return std::unexpected(newError("invalid AEAD nonce size: ", nonce.size()));
  }
  std::span<const uint8_t> ad;
  if (ad_) ad = ad_();
  return NonceAndData{nonce, ad};
}

Result<size_t> AEADAuthenticator::Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) {
  Result<NonceAndData> next = Next();
  if (!next) return std::unexpected(next.error());
  return aead_->Seal(out, next->nonce, plaintext, next->ad);
}

Result<size_t> AEADAuthenticator::Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) {
  Result<NonceAndData> next = Next();
  if (!next) return std::unexpected(next.error());
  return aead_->Open(out, next->nonce, sealed, next->ad);
}

Result<size_t> AEADAuthenticator::SealParts(std::span<uint8_t> out,
                                            std::span<const std::span<const uint8_t>> parts) {
  Result<NonceAndData> next = Next();
  if (!next) return std::unexpected(next.error());
  return aead_->SealParts(out, next->nonce, parts, next->ad);
}

Result<size_t> AEADAuthenticator::OpenParts(std::span<uint8_t> out,
                                            std::span<const std::span<const uint8_t>> parts) {
  Result<NonceAndData> next = Next();
  if (!next) return std::unexpected(next.error());
  return aead_->OpenParts(out, next->nonce, parts, next->ad);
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
  // A peer's size plus the overhead can pass 65535; it must be refused, not wrapped into a small
  // size.
  const size_t size = ((size_t{value[0]} << 8) | value[1]) + auth_->Overhead();
  if (size > UINT16_MAX) return std::unexpected(newError("invalid chunk size: ", size));
  return static_cast<uint16_t>(size);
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

Error AuthenticationWriter::SealChunk(buf::Buffer& b,
                                      std::span<const std::span<const uint8_t>> parts, int32_t n) {
  // The padding length is drawn before the size field is encoded: a masking size encoder draws
  // from the same sequence, and the reader draws in this order too.
  const int32_t padding = padding_ ? padding_->NextPaddingLen() : 0;
  const int32_t size_bytes = size_encoder_->SizeBytes();
  const auto overhead = static_cast<int32_t>(auth_->Overhead());
  const int32_t size = n + overhead + padding;
  if (size_bytes + size > buf::kSize) return newError("size too large: ", size);

  // The size field first: a sealed one takes the nonce before the data's.
  size_encoder_->Encode(static_cast<uint16_t>(size), b.Extend(size_bytes));
  Result<size_t> got = auth_->SealParts(b.Extend(n + overhead), parts);
  if (!got) return got.error();
  FillPadding(b.Extend(padding));
  return {};
}

void AuthenticationWriter::WritePackets(buf::MultiBuffer& mb, buf::MultiBuffer& out) {
  const int32_t size_bytes = size_encoder_->SizeBytes();
  const auto overhead = static_cast<int32_t>(auth_->Overhead());
  const int32_t max_padding = padding_ ? padding_->MaxPaddingLen() : 0;
  out.reserve(mb.size());
  for (buf::Buffer& datagram : mb) {
    const int32_t n = datagram.Len();
    if (n == 0) continue;
    // A datagram too large for a chunk is dropped before anything is drawn: a chunk that is never
    // written must not take a padding length (or a mask) from the sequence the reader follows.
    if (static_cast<int64_t>(size_bytes) + n + overhead + max_padding > buf::kSize) continue;
    const std::span<const uint8_t> parts[] = {datagram.Bytes()};
    buf::Buffer b = buf::New();
    if (SealChunk(b, parts, n)) continue;
    out.push_back(std::move(b));
  }
}

Error AuthenticationWriter::WriteStream(buf::MultiBuffer& mb, buf::MultiBuffer& out) {
  const int32_t size_bytes = size_encoder_->SizeBytes();
  const int32_t max_padding = padding_ ? padding_->MaxPaddingLen() : 0;
  const int32_t payload =
      buf::kSize - static_cast<int32_t>(auth_->Overhead()) - size_bytes - max_padding;
  if (payload <= 0) return newError("size too large: ", buf::kSize - payload + 1 - size_bytes);
  out.reserve(mb.size() + 10);
  // `first` is the first input buffer with bytes left; drained buffers go back to the pool at
  // once, so the next chunk's buffer can reuse one.
  size_t first = 0;
  for (int32_t left = mb.Len(); left > 0;) {
    const int32_t n = std::min(left, payload);
    PiecesOf(mb, first, n, parts_);
    buf::Buffer b = buf::New();
    Error err = SealChunk(b, parts_, n);
    if (err) return err;
    out.push_back(std::move(b));
    left -= n;
    for (int32_t k = n; first < mb.size();) {
      buf::Buffer& head = mb[first];
      if (head.Len() > k) {
        head.Advance(k);
        break;
      }
      k -= head.Len();
      head.Release();
      ++first;
    }
  }
  return {};
}

Awaitable<Error> AuthenticationWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  Error err;
  if (mb.IsEmpty()) {
    buf::Buffer end = buf::New();
    err = SealChunk(end, {}, 0);
    if (!err) out.push_back(std::move(end));
  } else if (transfer_type_ == protocol::TransferType::kPacket) {
    WritePackets(mb, out);
    if (out.size() == 0) co_return Error();
  } else {
    err = WriteStream(mb, out);
  }
  buf::ReleaseMulti(mb);
  if (err) {
    buf::ReleaseMulti(out);
    co_return err;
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

Error AuthenticationReader::DecodeSize() {
  const int32_t padding = padding_ ? padding_->NextPaddingLen() : 0;
  Result<uint16_t> decoded = size_decoder_->Decode(size_bytes_);
  if (!decoded) return decoded.error();
  const int32_t size = *decoded;
  // A chunk must hold at least the sealing overhead and its padding; anything smaller is refused
  // before any length is derived from it.
  const auto overhead = static_cast<int32_t>(auth_->Overhead());
  if (size < padding + overhead) {
    return newError("invalid chunk size: ", size, " (padding ", padding, ", overhead ", overhead,
                    ")");
  }
  size_ = static_cast<uint16_t>(size);
  padding_len_ = static_cast<uint16_t>(padding);
  has_size_ = true;
  return {};
}

Error AuthenticationReader::Opened(size_t plain_len) {
  // The end chunk: its empty data was sealed and has been opened like any other chunk.
  if (plain_len == 0) {
    done_ = true;
    return buf::EndOfStream();
  }
  return {};
}

Error AuthenticationReader::OpenContiguous(std::span<uint8_t> chunk, buf::MultiBuffer& out) {
  std::span<uint8_t> sealed = chunk.first(chunk.size() - padding_len_);
  Result<size_t> opened = auth_->Open(sealed, sealed);
  if (!opened) return opened.error();
  buf::MergeBytes(out, sealed.first(*opened));
  return Opened(*opened);
}

std::span<const uint8_t> AuthenticationReader::HeldCursor::Rest() {
  while (index_ < held_.size()) {
    std::span<const uint8_t> bytes = held_[index_].Bytes().subspan(static_cast<size_t>(offset_));
    if (!bytes.empty()) return bytes;
    ++index_;
    offset_ = 0;
  }
  return {};
}

void AuthenticationReader::HeldCursor::Advance(int32_t n) {
  offset_ += n;
  left_ -= n;
  taken_ += n;
}

void AuthenticationReader::HeldCursor::Take(int32_t n,
                                            std::vector<std::span<const uint8_t>>& parts) {
  parts.clear();
  while (n > 0) {
    std::span<const uint8_t> rest = Rest();
    const auto take = static_cast<int32_t>(std::min(rest.size(), static_cast<size_t>(n)));
    parts.push_back(rest.first(static_cast<size_t>(take)));
    Advance(take);
    n -= take;
  }
}

void AuthenticationReader::HeldCursor::Copy(std::span<uint8_t> dst) {
  size_t at = 0;
  while (at < dst.size()) {
    std::span<const uint8_t> rest = Rest();
    const size_t take = std::min(rest.size(), dst.size() - at);
    std::memcpy(dst.data() + at, rest.data(), take);
    Advance(static_cast<int32_t>(take));
    at += take;
  }
}

Error AuthenticationReader::ReadBufferedChunk(HeldCursor& held, buf::MultiBuffer& out) {
  if (done_) return buf::EndOfStream();
  if (!has_size_) {
    if (held.Left() < static_cast<int32_t>(size_bytes_.size())) return WaitingForMoreData();
    held.Copy(size_bytes_);
    Error err = DecodeSize();
    if (err) return err;
  }
  const int32_t size = size_;
  if (held.Left() < size) return WaitingForMoreData();
  has_size_ = false;

  if (size > buf::kSize) {
    // Larger than a written chunk can be (another implementation's): opened in a pooled area,
    // the plaintext copied out.
    bytespool::Slice area = bytespool::Alloc(size);
    std::span<uint8_t> chunk = area.span().first(static_cast<size_t>(size));
    held.Copy(chunk);
    Error err = OpenContiguous(chunk, out);
    bytespool::Free(std::move(area));
    return err;
  }
  // Opened from the held buffers straight into the chunk's own buffer; the padding is passed
  // over.
  held.Take(size - padding_len_, parts_);
  buf::Buffer b = buf::New();
  Result<size_t> opened = auth_->OpenParts(b.Extend(size - padding_len_), parts_);
  if (padding_len_ > 0) held.Take(padding_len_, parts_);
  if (!opened) return opened.error();
  b.Resize(0, static_cast<int32_t>(*opened));
  if (*opened > 0) out.push_back(std::move(b));
  return Opened(*opened);
}

Error AuthenticationReader::ReadBufferedChunks(buf::MultiBuffer& out, int max) {
  HeldCursor held(reader_->Held());
  Error err;
  int got = 0;
  for (; got < max; ++got) {
    err = ReadBufferedChunk(held, out);
    if (err) break;
  }
  reader_->Skip(held.Taken());
  // Stopping after some chunks for want of data is no failure of this read.
  if (got > 0 && err == WaitingForMoreData()) return Error();
  return err;
}

Awaitable<Error> AuthenticationReader::ReadChunk(buf::MultiBuffer& out) {
  Error err;
  if (!has_size_) {
    buf::IoResult r = co_await buf::ReadFull(*reader_, size_bytes_);
    if (r.err) co_return r.err;
    err = DecodeSize();
    if (err) co_return err;
  }
  // The chunk has not all arrived: it is read into an area of its own as it comes and opened
  // there.
  has_size_ = false;
  const int32_t size = size_;
  if (size > buf::kSize) {
    bytespool::Slice area = bytespool::Alloc(size);
    std::span<uint8_t> chunk = area.span().first(static_cast<size_t>(size));
    buf::IoResult r = co_await buf::ReadFull(*reader_, chunk);
    err = r.err ? r.err : OpenContiguous(chunk, out);
    bytespool::Free(std::move(area));
    co_return err;
  }
  buf::Buffer b = buf::New();
  buf::IoResult r = co_await b.ReadFullFrom(*reader_, size);
  if (r.err) co_return r.err;
  std::span<uint8_t> sealed = b.BytesTo(size - padding_len_);
  Result<size_t> opened = auth_->Open(sealed, sealed);
  if (!opened) co_return opened.error();
  b.Resize(0, static_cast<int32_t>(*opened));
  if (*opened > 0) out.push_back(std::move(b));
  co_return Opened(*opened);
}

Awaitable<Result<buf::MultiBuffer>> AuthenticationReader::ReadMultiBuffer() {
  buf::MultiBuffer out;
  out.reserve(kMaxChunksPerRead);
  // The common case, chunks already buffered, takes no wait: a read's worth of them is opened at
  // once.
  Error err = ReadBufferedChunks(out, kMaxChunksPerRead);
  if (err == WaitingForMoreData()) {
    // Not even one chunk is all there (a size field read is kept pending): wait for it, then
    // take what else is buffered behind it.
    err = co_await ReadChunk(out);
    if (!err) err = ReadBufferedChunks(out, kMaxChunksPerRead - 1);
    if (err == WaitingForMoreData()) err = Error();
  }
  // The end chunk after data ends the stream at the next read.
  if (err == buf::EndOfStream() && out.size() > 0) err = Error();
  if (err) co_return std::unexpected(err);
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
