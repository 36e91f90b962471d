#pragma once
// Disguises: fixed-size packet headers in front of each datagram, and authenticators that wrap a
// whole stream connection. Both are built from their configuration message through the
// config-creator registry.

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/common.h"
#include "core/common/errors/errors.h"
#include "core/transport/internet/connection.h"

namespace norrix::transport::internet {

// A header put in front of each datagram by the datagram transports.
class PacketHeader : public virtual common::Object {
 public:
  // The header length in bytes.
  virtual int32_t Size() const = 0;
  // Writes the header into the first Size() bytes of `b` (which holds at least that many).
  virtual void Serialize(std::span<uint8_t> b) = 0;
};

// A disguise wrapped around a whole stream connection. Wrapping does no I/O: the exchange happens
// on the connection's first read or write.
class ConnectionAuthenticator : public virtual common::Object {
 public:
  virtual std::shared_ptr<Connection> Client(std::shared_ptr<Connection> conn) = 0;
  virtual std::shared_ptr<Connection> Server(std::shared_ptr<Connection> conn) = 0;
};

// Build the object with the config-creator registry (with an empty background context, so a
// creator sees no server instance). The registry's failure is returned as it is; an object of the
// wrong kind fails with "not a packet header" / "not a ConnectionAuthenticator".
Result<std::shared_ptr<PacketHeader>> CreatePacketHeader(const google::protobuf::Message& config);
Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(
    const google::protobuf::Message& config);

}  // namespace norrix::transport::internet
