#pragma once
// The Shadowsocks wire format.
//
// Address header (one codec for the component): type byte (low four bits the address type: 1
// IPv4, 4 IPv6, 3 domain with a length byte; bit 0x10 the one-time-authentication flag), the
// address, the port (big-endian).
//
// TCP request: the IV (plain), then through the cipher the address header and the client's data.
// With one-time authentication (stream ciphers only) the header carries the flag and is followed
// by a 10-byte HMAC-SHA1 tag (key: IV || account key), and the data travels in chunks of a 2-byte
// length, a 10-byte tag (key: IV || chunk counter) and the data. An AEAD request's first chunk
// holds the address header. TCP response: the IV, then the target's data through the cipher.
// UDP datagram: IV, then through the cipher the address header and the payload (plus the tag with
// one-time authentication); an AEAD datagram is sealed with the all-zero nonce.
//
// The protocol has no replay protection: a recorded connection or datagram can be sent again and
// is served again.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/buf/io.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/address.h"
#include "core/common/protocol/headers.h"
#include "core/common/protocol/user.h"
#include "core/proxy/shadowsocks/account.h"
#include "core/proxy/shadowsocks/stream.h"

namespace norrix::proxy::shadowsocks {

// The request option bit of one-time authentication.
inline constexpr uint8_t kRequestOptionOneTimeAuth = 0x01;
// The flag bit in the address type byte.
inline constexpr uint8_t kAddressTypeOTAFlag = 0x10;
// Bytes of a one-time-authentication tag.
inline constexpr int32_t kOTATagSize = 10;
// The buffer of an OTA chunk writer, chunk head (length and tag) included.
inline constexpr int32_t kOTAChunkBuffer = 32768;

// The address codec of the component: only the low four bits of a type byte name the type.
const protocol::AddressSerializer& AddressParser();

// The Shadowsocks account of a user; null when it has none.
const MemoryAccount* AccountOf(const protocol::MemoryUser& user);

// Gives the key of each tag: a header key (the same bytes every call) or a chunk key (a counter
// that steps once per call).
using KeyGenerator = std::function<std::span<const uint8_t>()>;
// IV || account key.
KeyGenerator HeaderKeyGenerator(std::span<const uint8_t> key, std::span<const uint8_t> iv);
// IV || 4-byte big-endian counter, from 0.
KeyGenerator ChunkKeyGenerator(std::span<const uint8_t> iv);

// One-time-authentication tags: the first 10 bytes of HMAC-SHA1.
class Authenticator {
 public:
  explicit Authenticator(KeyGenerator key) : key_(std::move(key)) {}
  // Writes the tag of `data` into `out` (at most 10 bytes of it).
  void Authenticate(std::span<const uint8_t> data, std::span<uint8_t> out);
  // Whether `tag` (10 bytes) is the tag of `data`, compared in constant time.
  bool Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag);

 private:
  KeyGenerator key_;
};

// Reads OTA chunks: each read yields one chunk's data; "invalid auth" on a wrong tag.
class ChunkReader final : public buf::Reader {
 public:
  ChunkReader(std::shared_ptr<buf::ByteReader> reader, Authenticator auth)
      : reader_(std::move(reader)), auth_(std::move(auth)) {}
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::ByteReader> reader_;
  Authenticator auth_;
};

// Writes OTA chunks of at most 32756 data bytes; an empty list writes one empty chunk.
class ChunkWriter final : public buf::Writer {
 public:
  ChunkWriter(std::shared_ptr<buf::ByteWriter> writer, Authenticator auth);
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::ByteWriter> writer_;
  Authenticator auth_;
  std::vector<uint8_t> buffer_;
};

// What a server read from a client: the request and the plaintext of the data behind it.
struct TCPSession {
  protocol::RequestHeader request;
  std::shared_ptr<buf::Reader> body;
};

// Server side: reads the IV and the address header from the connection's buffered reader and
// checks one-time authentication against the account's policy.
Awaitable<Result<TCPSession>> ReadTCPSession(std::shared_ptr<const protocol::MemoryUser> user,
                                             std::shared_ptr<buf::ByteReader> reader);
// Client side: writes the IV and the address header to `writer` (both leave in one write) and
// returns the writer of the client's data.
Awaitable<Result<std::shared_ptr<buf::Writer>>> WriteTCPRequest(
    const protocol::RequestHeader& request, std::shared_ptr<PrefixWriter> writer);
// Client side: reads the response IV and returns the plaintext of the response.
Awaitable<Result<std::shared_ptr<buf::Reader>>> ReadTCPResponse(
    const protocol::MemoryUser& user, std::shared_ptr<buf::ByteReader> reader);
// Client side, without a wait: the plaintext of the response, its IV read as the response comes
// (a reader that is polled when the cipher allows it).
Result<std::shared_ptr<buf::Reader>> NewTCPResponseReader(
    std::shared_ptr<const protocol::MemoryUser> user, std::shared_ptr<buf::Reader> from_server);
// Server side: a fresh IV, held in `writer` until the first response data, and the writer of the
// response data.
Result<std::shared_ptr<buf::Writer>> WriteTCPResponse(const protocol::RequestHeader& request,
                                                      std::shared_ptr<PrefixWriter> writer);

// One datagram for the request's address: "UDP payload too large: " when the IV, the header, the
// payload and the tag do not fit into one buffer (a datagram is never cut short).
Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request,
                                    std::span<const uint8_t> payload);
// Decodes a datagram in place: the buffer is left holding the payload.
Result<protocol::RequestHeader> DecodeUDPPacket(std::shared_ptr<const protocol::MemoryUser> user,
                                                buf::Buffer& packet);

// The request header of a client's TCP stream given as bytes (IV first): for parsers and fuzz
// targets. Runs ReadTCPSession over the bytes.
Result<protocol::RequestHeader> ParseTCPRequest(std::shared_ptr<const protocol::MemoryUser> user,
                                                std::span<const uint8_t> wire);

// Payloads of datagrams from a datagram source: one datagram per read; one that does not decode
// fails the read. The address in the datagram is ignored.
class UDPReader final : public buf::Reader {
 public:
  UDPReader(std::shared_ptr<buf::ByteReader> reader,
            std::shared_ptr<const protocol::MemoryUser> user)
      : reader_(std::move(reader)), user_(std::move(user)) {}
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::ByteReader> reader_;
  std::shared_ptr<const protocol::MemoryUser> user_;
};

// Sends each write as one datagram for the request; reports the payload's length.
class UDPWriter final : public buf::ByteWriter {
 public:
  UDPWriter(std::shared_ptr<buf::ByteWriter> writer, protocol::RequestHeader request)
      : writer_(std::move(writer)), request_(std::move(request)) {}
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> payload) override;

 private:
  std::shared_ptr<buf::ByteWriter> writer_;
  protocol::RequestHeader request_;
};

}  // namespace norrix::proxy::shadowsocks
