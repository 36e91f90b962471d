/*
 * Turns a request's security type and options into the stack of coders for one body direction.
 * PlanBody makes the choice, and NewBodyWriter and NewBodyReader both build from it, so the two
 * ends agree on framing, seal and cipher. Written data passes through the chunk coder first and,
 * for LEGACY, then through the CFB stream; reading undoes this in reverse. The mask stream and the
 * nonce counter advance as chunks go by, so each direction has a plan of its own and must handle
 * its chunks in order.
 */
#include "core/proxy/quorm/encoding/body.h"

#include <cstring>
#include <string>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/chacha20.h"
#include "core/proxy/quorm/encoding/auth.h"

namespace norrix::proxy::quorm::encoding {

using protocol::SecurityType;

ShakeSizeParser::ShakeSizeParser(std::span<const uint8_t> iv) { shake_.Write(iv); }

// Consumes 2 bytes of the stream for good: one call too many or too few at either end garbles
// every later size and padding length.
uint16_t ShakeSizeParser::Next() {
  uint8_t b[2];
  shake_.Read(b);
  return GetUint16(b);
}

// With size 0x0015 and mask 0xfc91 the field is fc84. dst must have room for 2 bytes.
std::span<uint8_t> ShakeSizeParser::Encode(uint16_t size, std::span<uint8_t> dst) {
  PutUint16(dst.data(), static_cast<uint16_t>(size ^ Next()));
  return dst.first(2);
}

// XOR with the same mask gives the size back: 0xfc84 ^ 0xfc91 = 0x0015. The field must hold at
// least 2 bytes, as its length is not checked here.
Result<uint16_t> ShakeSizeParser::Decode(std::span<const uint8_t> field) {
  return static_cast<uint16_t>(GetUint16(field.data()) ^ Next());
}

Result<size_t> FnvAuthenticator::Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) {
  // Hashed before the move, which may overwrite the plaintext when the two spans overlap. out
  // needs room for 4 bytes more than the plaintext.
  const uint32_t sum = Authenticate(plaintext);
  // out may begin where plaintext does: move the data first, then put the checksum before it.
  std::memmove(out.data() + 4, plaintext.data(), plaintext.size());
  PutUint32(out.data(), sum);
  return plaintext.size() + 4;
}

Result<size_t> FnvAuthenticator::SealParts(std::span<uint8_t> out,
                                           std::span<const std::span<const uint8_t>> parts) {
  // The data is gathered behind the checksum's place and hashed there: one copy, no move.
  const size_t n = crypto::Gather(out.subspan(4), parts);
  PutUint32(out.data(), Authenticate(out.subspan(4, n)));
  return n + 4;
}

Result<size_t> FnvAuthenticator::Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) {
  // The length test comes first, so the checksum is never read from fewer than 4 bytes. Exactly 4
  // bytes are valid if they are 811c9dc5, the hash of nothing; that gives an empty chunk, as in
  // the end marker.
  if (sealed.size() < 4 || GetUint32(sealed.data()) != Authenticate(sealed.subspan(4))) {
    return std::unexpected(newError("invalid authentication"));
  }
  const size_t n = sealed.size() - 4;
  // memmove because out may begin where sealed does, with the data sliding down 4 bytes over the
  // checksum.
  std::memmove(out.data(), sealed.data() + 4, n);
  return n;
}

Result<size_t> NoOpAuthenticator::Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) {
  // Sealing in place needs no copy; otherwise the spans may still overlap, hence memmove.
  if (out.data() != plaintext.data()) std::memmove(out.data(), plaintext.data(), plaintext.size());
  return plaintext.size();
}

Result<size_t> NoOpAuthenticator::Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) {
  if (out.data() != sealed.data()) std::memmove(out.data(), sealed.data(), sealed.size());
  return sealed.size();
}

// PlanBody relies on this list: its default branch takes whatever passes here and has no case
// there as ChaCha20-Poly1305. A type added here needs a case there too.
bool IsSupportedSecurity(SecurityType security) {
  switch (security) {
    case SecurityType::LEGACY:
    case SecurityType::AES128_GCM:
    case SecurityType::CHACHA20_POLY1305:
    case SecurityType::NONE:
      return true;
    default:
      return false;
  }
}

Error UnsupportedSecurity(SecurityType security) {
  std::string name = ::norrix::core::common::protocol::SecurityType_Name(security);
  // A number outside the enum has no name, so the message shows the number itself.
  if (name.empty()) name = std::to_string(static_cast<int>(security));
  return newError("unsupported security type: ", name);
}

namespace {

// How one body direction is coded, decided once for both ends: the rows of the mode table.
struct BodyPlan {
  enum Kind {
    kRaw,           // the bytes as they are (LEGACY and NONE without chunks)
    kPlainChunks,   // the plain chunk stream (NONE with chunks over a stream)
    kSealedChunks,  // authenticated chunks sealed by `auth`
  };
  Kind kind = kRaw;
  // Everything, chunks included, runs under the direction's AES-128-CFB stream (LEGACY).
  bool legacy_cfb = false;
  // Set for kSealedChunks alone; null in the other two kinds.
  std::shared_ptr<crypto::Authenticator> auth;
  std::shared_ptr<crypto::ChunkSizeEncoder> encoder;
  std::shared_ptr<crypto::ChunkSizeDecoder> decoder;
  // Null means no padding.
  std::shared_ptr<crypto::PaddingLengthGenerator> padding;
  protocol::TransferType transfer = protocol::TransferType::kStream;
};

// Makes fresh coder objects on each call, so two plans from the same keys both start at the first
// mask and at nonce counter 0.
Result<BodyPlan> PlanBody(const protocol::RequestHeader& header, const BodyKeys& keys) {
  if (!IsSupportedSecurity(header.security)) {
    return std::unexpected(UnsupportedSecurity(header.security));
  }
  BodyPlan p;
  if (header.option.Has(kOptionSizeMask)) {
    // One object serves as encoder, decoder and padding source, because sizes and padding lengths
    // must be drawn in turn from a single stream. A body direction uses only one of encoder and
    // decoder, so they don't compete for its bytes.
    auto shake = std::make_shared<ShakeSizeParser>(keys.iv);
    p.encoder = shake;
    p.decoder = shake;
    // Padding lengths come from the same stream; without size masking there is no source of
    // them, so the padding option is ignored.
    if (header.option.Has(kOptionPadding)) p.padding = shake;
  } else {
    auto plain = std::make_shared<crypto::PlainChunkSizeParser>();
    p.encoder = plain;
    p.decoder = plain;
  }
  p.transfer = protocol::TransferTypeOf(header.command);
  const bool chunked = header.option.Has(kOptionChunked);

  std::shared_ptr<crypto::AEAD> aead;
  switch (header.security) {
    case SecurityType::LEGACY:
      p.legacy_cfb = true;
      if (chunked) {
        p.kind = BodyPlan::kSealedChunks;
        p.auth = std::make_shared<FnvAuthenticator>();
      }
      // Without chunks the kind stays kRaw, and the CFB stream is the only layer.
      return p;
    case SecurityType::NONE:
      if (!chunked) return p;
      if (p.transfer == protocol::TransferType::kStream) {
        p.kind = BodyPlan::kPlainChunks;
      } else {
        // Packets keep their bounds as chunks of their own.
        p.kind = BodyPlan::kSealedChunks;
        p.auth = std::make_shared<NoOpAuthenticator>();
      }
      return p;
    case SecurityType::AES128_GCM:
      aead = crypto::NewAesGcm(keys.key);
      break;
    // Nothing else can get here, as the check at the top has turned away the types without a mode.
    default:  // CHACHA20_POLY1305
      aead = crypto::NewChaCha20Poly1305(GenerateChacha20Poly1305Key(keys.key));
      break;
  }
  // The AEAD modes are chunked whatever the option says.
  p.kind = BodyPlan::kSealedChunks;
  // The 12 nonce bytes are the 2-byte chunk counter and then bytes 2 to 11 of the IV.
  p.auth =
      std::make_shared<crypto::AEADAuthenticator>(std::move(aead), GenerateChunkNonce(keys.iv, 12));
  return p;
}

}  // namespace

Result<std::shared_ptr<buf::Writer>> NewBodyWriter(
    const protocol::RequestHeader& header, const BodyKeys& keys,
    std::shared_ptr<buf::ByteWriter> sink, std::shared_ptr<crypto::CryptionWriter> legacy_stream) {
  Result<BodyPlan> p = PlanBody(header, keys);
  if (!p) return std::unexpected(p.error());
  if (p->legacy_cfb) {
    // A stream passed in already carries its own sink, so `sink` is dropped in its favour. The
    // cipher then goes on from where the header left it; a new stream would start again at the IV
    // and the peer could not read the body. The other modes ignore legacy_stream.
    if (!legacy_stream) {
      legacy_stream = crypto::NewCryptionWriter(crypto::NewAesEncryptionStream(keys.key, keys.iv),
                                                std::move(sink));
    }
    sink = std::move(legacy_stream);
  }
  switch (p->kind) {
    case BodyPlan::kRaw:
      return buf::NewWriter(std::move(sink));
    case BodyPlan::kPlainChunks:
      // The padding generator is not handed on here, so with NONE over a stream the padding option
      // has no effect and only sizes draw from the mask stream.
      return crypto::NewChunkStreamWriter(p->encoder, std::move(sink));
    case BodyPlan::kSealedChunks:
      break;
  }
  return crypto::NewAuthenticationWriter(p->auth, p->encoder, std::move(sink), p->transfer,
                                         p->padding);
}

Result<std::shared_ptr<buf::Reader>> NewBodyReader(
    const protocol::RequestHeader& header, const BodyKeys& keys,
    std::shared_ptr<buf::ByteReader> source,
    std::shared_ptr<crypto::CryptionReader> legacy_stream) {
  Result<BodyPlan> p = PlanBody(header, keys);
  if (!p) return std::unexpected(p.error());
  if (p->legacy_cfb) {
    // Mirrors the writer: a given stream replaces `source` and keeps its cipher state from the
    // header.
    if (!legacy_stream) {
      legacy_stream = crypto::NewCryptionReader(crypto::NewAesDecryptionStream(keys.key, keys.iv),
                                                std::move(source));
    }
    source = std::move(legacy_stream);
  }
  switch (p->kind) {
    case BodyPlan::kRaw:
      return buf::NewReader(std::move(source));
    case BodyPlan::kPlainChunks:
      return crypto::NewChunkStreamReader(p->decoder, std::move(source));
    case BodyPlan::kSealedChunks:
      break;
  }
  return crypto::NewAuthenticationReader(p->auth, p->decoder, std::move(source), p->transfer,
                                         p->padding);
}

Awaitable<Error> FinishBody(buf::BufferedWriter& writer, buf::Reader& from, buf::Writer& body,
                            const protocol::RequestHeader& request,
                            std::shared_ptr<signal::ActivityTimer> timer) {
  // Must come before the copy, so that bytes still held back, such as a header, leave ahead of the
  // rest of the body.
  Error err = co_await writer.SetBuffered(false);
  if (err) co_return err;
  err = co_await buf::Copy(from, body, {buf::UpdateActivity(std::move(timer))});
  // A failed copy returns before the end marker, so the peer does not take a cut body for a
  // complete one.
  if (err) co_return err;
  if (request.option.Has(kOptionChunked)) {
    // An empty write is what makes the chunk coder emit its end marker, for example 0000 for plain
    // chunks.
    err = co_await body.WriteMultiBuffer(buf::MultiBuffer());
    if (err) co_return err;
  }
  co_return Error();
}

}  // namespace norrix::proxy::quorm::encoding
