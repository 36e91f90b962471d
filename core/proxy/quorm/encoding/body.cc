#include "core/proxy/quorm/encoding/body.h"

#include <cstring>
#include <string>

#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/chacha20.h"
#include "core/proxy/quorm/encoding/auth.h"

namespace norrix::proxy::quorm::encoding {

using protocol::SecurityType;

ShakeSizeParser::ShakeSizeParser(std::span<const uint8_t> iv) { shake_.Write(iv); }

uint16_t ShakeSizeParser::Next() {
  uint8_t b[2];
  shake_.Read(b);
  return GetUint16(b);
}

std::span<uint8_t> ShakeSizeParser::Encode(uint16_t size, std::span<uint8_t> dst) {
  PutUint16(dst.data(), static_cast<uint16_t>(size ^ Next()));
  return dst.first(2);
}

Result<uint16_t> ShakeSizeParser::Decode(std::span<const uint8_t> field) {
  return static_cast<uint16_t>(GetUint16(field.data()) ^ Next());
}

Result<size_t> FnvAuthenticator::Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) {
  const uint32_t sum = Authenticate(plaintext);
  // out may begin where plaintext does: move the data first, then put the checksum before it.
  std::memmove(out.data() + 4, plaintext.data(), plaintext.size());
  PutUint32(out.data(), sum);
  return plaintext.size() + 4;
}

Result<size_t> FnvAuthenticator::Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) {
  if (sealed.size() < 4 || GetUint32(sealed.data()) != Authenticate(sealed.subspan(4))) {
    return std::unexpected(newError("invalid authentication"));
  }
  const size_t n = sealed.size() - 4;
  std::memmove(out.data(), sealed.data() + 4, n);
  return n;
}

Result<size_t> NoOpAuthenticator::Seal(std::span<uint8_t> out, std::span<const uint8_t> plaintext) {
  std::memmove(out.data(), plaintext.data(), plaintext.size());
  return plaintext.size();
}

Result<size_t> NoOpAuthenticator::Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) {
  std::memmove(out.data(), sealed.data(), sealed.size());
  return sealed.size();
}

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
  if (name.empty()) name = std::to_string(static_cast<int>(security));
  return newError("unsupported security type: ", name);
}

namespace {

// The size coder and padding source of a direction, by the options.
struct Framing {
  std::shared_ptr<crypto::ChunkSizeEncoder> encoder;
  std::shared_ptr<crypto::ChunkSizeDecoder> decoder;
  std::shared_ptr<crypto::PaddingLengthGenerator> padding;
  protocol::TransferType transfer;
};

Framing MakeFraming(const protocol::RequestHeader& header, const BodyKeys& keys) {
  Framing f;
  if (header.option.Has(kOptionSizeMask)) {
    auto shake = std::make_shared<ShakeSizeParser>(keys.iv);
    f.encoder = shake;
    f.decoder = shake;
    // Padding lengths come from the same stream; without size masking there is no source of
    // them, so the padding option is ignored.
    if (header.option.Has(kOptionPadding)) f.padding = shake;
  } else {
    auto plain = std::make_shared<crypto::PlainChunkSizeParser>();
    f.encoder = plain;
    f.decoder = plain;
  }
  f.transfer = protocol::TransferTypeOf(header.command);
  return f;
}

// The chunk sealer of the AEAD modes; none for the others.
std::shared_ptr<crypto::Authenticator> AeadAuthenticator(SecurityType security,
                                                         const BodyKeys& keys) {
  std::shared_ptr<crypto::AEAD> aead;
  if (security == SecurityType::AES128_GCM) {
    aead = crypto::NewAesGcm(keys.key);
  } else if (security == SecurityType::CHACHA20_POLY1305) {
    aead = crypto::NewChaCha20Poly1305(GenerateChacha20Poly1305Key(keys.key));
  } else {
    return nullptr;
  }
  return std::make_shared<crypto::AEADAuthenticator>(std::move(aead),
                                                     GenerateChunkNonce(keys.iv, 12));
}

}  // namespace

Result<std::shared_ptr<buf::Writer>> NewBodyWriter(
    const protocol::RequestHeader& header, const BodyKeys& keys,
    std::shared_ptr<buf::ByteWriter> sink, std::shared_ptr<crypto::CryptionWriter> legacy_stream) {
  if (!IsSupportedSecurity(header.security)) {
    return std::unexpected(UnsupportedSecurity(header.security));
  }
  Framing f = MakeFraming(header, keys);
  const bool chunked = header.option.Has(kOptionChunked);
  switch (header.security) {
    case SecurityType::LEGACY: {
      if (!legacy_stream) {
        legacy_stream = crypto::NewCryptionWriter(crypto::NewAesEncryptionStream(keys.key, keys.iv),
                                                  std::move(sink));
      }
      if (!chunked) return legacy_stream;
      return crypto::NewAuthenticationWriter(std::make_shared<FnvAuthenticator>(), f.encoder,
                                             std::move(legacy_stream), f.transfer, f.padding);
    }
    case SecurityType::NONE:
      if (!chunked) return buf::NewWriter(std::move(sink));
      if (f.transfer == protocol::TransferType::kStream) {
        return crypto::NewChunkStreamWriter(f.encoder, std::move(sink));
      }
      return crypto::NewAuthenticationWriter(std::make_shared<NoOpAuthenticator>(), f.encoder,
                                             std::move(sink), f.transfer, f.padding);
    default:
      return crypto::NewAuthenticationWriter(AeadAuthenticator(header.security, keys), f.encoder,
                                             std::move(sink), f.transfer, f.padding);
  }
}

Result<std::shared_ptr<buf::Reader>> NewBodyReader(
    const protocol::RequestHeader& header, const BodyKeys& keys,
    std::shared_ptr<buf::ByteReader> source,
    std::shared_ptr<crypto::CryptionReader> legacy_stream) {
  if (!IsSupportedSecurity(header.security)) {
    return std::unexpected(UnsupportedSecurity(header.security));
  }
  Framing f = MakeFraming(header, keys);
  const bool chunked = header.option.Has(kOptionChunked);
  switch (header.security) {
    case SecurityType::LEGACY: {
      if (!legacy_stream) {
        legacy_stream = crypto::NewCryptionReader(crypto::NewAesDecryptionStream(keys.key, keys.iv),
                                                  std::move(source));
      }
      if (!chunked) return buf::NewReader(std::move(legacy_stream));
      return crypto::NewAuthenticationReader(std::make_shared<FnvAuthenticator>(), f.decoder,
                                             std::move(legacy_stream), f.transfer, f.padding);
    }
    case SecurityType::NONE:
      if (!chunked) return buf::NewReader(std::move(source));
      if (f.transfer == protocol::TransferType::kStream) {
        return crypto::NewChunkStreamReader(f.decoder, std::move(source));
      }
      return crypto::NewAuthenticationReader(std::make_shared<NoOpAuthenticator>(), f.decoder,
                                             std::move(source), f.transfer, f.padding);
    default:
      return crypto::NewAuthenticationReader(AeadAuthenticator(header.security, keys), f.decoder,
                                             std::move(source), f.transfer, f.padding);
  }
}

}  // namespace norrix::proxy::quorm::encoding
