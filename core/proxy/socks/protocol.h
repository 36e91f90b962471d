#pragma once
// The SOCKS wire protocol: the server side of one SOCKS 4, 4a or 5 handshake (with the
// username/password method), the client side of one SOCKS 5 handshake, and the SOCKS 5 UDP
// request header.
//
// Nothing here owns a connection, a timer or a task: the handlers pass a byte reader and a byte
// writer (the accepted or dialled connection) and close the connection themselves. Every read asks
// for exactly the bytes the next field needs, so whatever the peer sent behind its request stays in
// the reader (give the server a BufferedReader and relay from it afterwards). Every message is
// built in memory and written with one WriteAllBytes. The handshakes wait on the peer for as long
// as the reader does: the caller bounds them (a deadline, or closing the connection when the
// session is cancelled).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/net/port.h"
#include "core/common/protocol/address.h"
#include "core/common/protocol/headers.h"
#include "core/proxy/socks/config.h"

namespace norrix::proxy::socks {

// The port announced in the bound address of every CONNECT reply.
inline constexpr uint16_t kConnectReplyPort = 1717;

// The SOCKS 5 address codec: type 1 IPv4, 3 domain, 4 IPv6; the port (big-endian) follows the
// address. Every SOCKS 5 address on the wire goes through it.
const protocol::AddressSerializer& AddressCodec();

// One server-side handshake.
class ServerSession {
 public:
  // `port` is the inbound's listening port, announced in UDP ASSOCIATE replies.
  ServerSession(std::shared_ptr<const ServerConfig> config, net::Port port)
      : config_(std::move(config)), port_(port) {}

  // Reads one complete request and writes the success reply before returning it: version 4 or 5,
  // command TCP (CONNECT) or UDP (UDP ASSOCIATE), the requested address and port, no user. A
  // refused or malformed request fails with the error that names it (after the reply that the
  // protocol has for it, when there is one). The CONNECT reply goes out before any outbound
  // connection is tried.
  Awaitable<Result<protocol::RequestHeader>> Handshake(buf::ByteReader& reader,
                                                       buf::ByteWriter& writer);

  // Runs when a UDP ASSOCIATE has been read and accepted, right before its success reply is
  // written: the client may send datagrams as soon as it has the reply, so whatever they need
  // (the association) must exist by then.
  void SetBeforeUDPReply(std::function<void()> f) { before_udp_reply_ = std::move(f); }

 private:
  Awaitable<Result<protocol::RequestHeader>> Handshake4(uint8_t command, buf::ByteReader& reader,
                                                        buf::ByteWriter& writer);
  Awaitable<Error> Auth5(uint8_t nmethods, buf::ByteReader& reader, buf::ByteWriter& writer);
  Awaitable<Result<protocol::RequestHeader>> Handshake5(buf::ByteReader& reader,
                                                        buf::ByteWriter& writer);

  std::shared_ptr<const ServerConfig> config_;
  net::Port port_;
  std::function<void()> before_udp_reply_;
};

// Runs one SOCKS 5 client handshake for the request's destination and command (UDP gives UDP
// ASSOCIATE, anything else CONNECT). With a user in the request, whose account must be a SOCKS
// Account with a user name and a password of at most 255 bytes each, it offers username/password
// and sends the credentials only after the server has chosen that method; without one it offers
// no authentication. A UDP ASSOCIATE announces all zeros as the client's datagram address (the
// datagram socket does not exist yet). For UDP it returns the header of the server's relay
// (version 5, command UDP, the bound address and port); for CONNECT it returns nothing.
Awaitable<Result<std::optional<protocol::RequestHeader>>> ClientHandshake(
    const protocol::RequestHeader& request, buf::ByteReader& reader, buf::ByteWriter& writer);

// Parses the UDP request header at the front of the datagram in place: the buffer is left holding
// the payload (possibly empty). Fragments (FRAG other than 0) are refused.
Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& packet);

// One datagram: the UDP request header for the request's address and port, then the payload. A
// payload that does not fit into one buffer behind the header fails the datagram.
Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request,
                                    std::span<const uint8_t> payload);

// SOCKS 5 UDP payloads from a datagram source: each read takes one datagram and yields its payload
// as one buffer; a datagram that cannot be decoded fails the read.
class UDPReader final : public buf::Reader {
 public:
  explicit UDPReader(std::shared_ptr<buf::ByteReader> reader) : reader_(std::move(reader)) {}
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::ByteReader> reader_;
};

// A datagram sink that puts the UDP request header of `request` in front of every write and sends
// each as one datagram. Reports the payload's length on success.
class UDPWriter final : public buf::ByteWriter {
 public:
  UDPWriter(protocol::RequestHeader request, std::shared_ptr<buf::ByteWriter> writer)
      : request_(std::move(request)), writer_(std::move(writer)) {}
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> payload) override;

 private:
  protocol::RequestHeader request_;
  std::shared_ptr<buf::ByteWriter> writer_;
};

}  // namespace norrix::proxy::socks
