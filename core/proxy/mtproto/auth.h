#pragma once
// The MTProto proxy's obfuscation header: 64 bytes at the start of every connection from which
// both sides derive the AES-256-CTR keys of the two directions.
//
//   0-7    random
//   8-39   key material
//   40-55  IV material
//   56-59  connection type (after decryption): EF EF EF EF (abridged) or EE EE EE EE
//          (intermediate)
//   60-61  datacenter number, signed 16-bit little-endian (after decryption)
//   62-63  random
//
// The side that draws the header encrypts with H[8..39] and IV H[40..55] and decrypts with the
// reversed bytes H[55..8]; the other side the other way round. The server mixes the user's secret
// into both keys (SHA-256 of key || secret); the client side never does.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/common/crypto/cipher.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/protocol/user.h"
#include "core/common/session/context.h"
#include "core/proxy/mtproto/config.pb.h"

namespace norrix::proxy::mtproto {

inline constexpr errors::Component newError{"core/proxy/mtproto"};

using AccountMessage = ::norrix::core::proxy::mtproto::Account;
using ServerConfig = ::norrix::core::proxy::mtproto::ServerConfig;
using ClientConfig = ::norrix::core::proxy::mtproto::ClientConfig;

inline constexpr size_t kHeaderSize = 64;
using ConnectionType = std::array<uint8_t, 4>;
inline constexpr ConnectionType kAbridged = {0xEF, 0xEF, 0xEF, 0xEF};
inline constexpr ConnectionType kIntermediate = {0xEE, 0xEE, 0xEE, 0xEE};
// The service's datacenters listen on this port.
inline constexpr uint16_t kDataCenterPort = 443;

// The header of one connection and the keys derived from it. Owned by one session.
struct Authentication {
  std::array<uint8_t, kHeaderSize> header{};
  std::array<uint8_t, 32> decoding_key{};
  std::array<uint8_t, 32> encoding_key{};
  std::array<uint8_t, 16> decoding_nonce{};
  std::array<uint8_t, 16> encoding_nonce{};

  ~Authentication();

  // Server side: SHA-256(key || secret) replaces each key; the IVs stay.
  void ApplySecret(std::span<const uint8_t> secret);
  // Bytes 56-59 of the header.
  ConnectionType GetConnectionType() const;
  // (|x| - 1) mod 65536 of the signed number x in bytes 60-61: 1 and -1 give 0, 0 gives 65535.
  uint16_t DataCenterID() const;
};

// The server's keys of a header as it came over the wire.
std::unique_ptr<Authentication> ServerAuthentication(std::span<const uint8_t, kHeaderSize> header);
// A freshly drawn client header for the connection type, with the client's keys.
std::unique_ptr<Authentication> NewAuthentication(const ConnectionType& type);

// The client's drawing rule: 64 random bytes, drawn again while byte 0 is 0xEF, bytes 0-3 are
// "HEAD", "POST", "GET ", "OPTI" or EE EE EE EE, or bytes 4-7 are all zero; then the connection
// type goes into bytes 56-59.
void GenerateRandomBytes(std::span<uint8_t, kHeaderSize> header, const ConnectionType& type);

bool IsValidConnectionType(const ConnectionType& type);

// The service's datacenters, by index (the header's number 1..5 or -1..-5 gives index 0..4).
std::span<const net::Address> DataCenters();

// What the server learned of a client header: the decrypted header's connection type and
// datacenter index.
struct HeaderInfo {
  ConnectionType type;
  uint16_t datacenter;
};

// A client header opened by the server: its keys (the header in them decrypted), the decrypting
// stream standing at byte 64 where the client's data begins, and the secret that opened it.
struct OpenedHeader {
  std::unique_ptr<Authentication> auth;
  std::shared_ptr<crypto::StreamCipher> decrypt;
  size_t secret_index = 0;
  HeaderInfo info{};
};

// Tries the secrets in order; the first under which the connection type is valid opens the
// header. Fails with "invalid connection type: [a b c d]" (the bytes under the first secret)
// when none does, and with "invalid datacenter id: " + number for a datacenter outside the table.
// A pure function over the header's bytes (parsers, fuzz targets).
Result<OpenedHeader> OpenHeader(std::span<const uint8_t, kHeaderSize> header,
                                std::span<const std::span<const uint8_t>> secrets);

// Carried from the MTProto inbound to the MTProto outbound of a session.
struct SessionContext {
  ConnectionType connection_type = kAbridged;
  uint16_t datacenter_id = 0;
};
session::Context ContextWithSessionContext(const session::Context& ctx, SessionContext sc);
// The default (abridged, datacenter 0) when the context carries none.
SessionContext SessionContextFromContext(const session::Context& ctx);

// The MTProto account of a user: the message itself. Equal to another MTProto account with the
// same secret bytes.
class Account final : public protocol::Account {
 public:
  explicit Account(std::string secret) : secret_(std::move(secret)) {}
  std::span<const uint8_t> Secret() const {
    return {reinterpret_cast<const uint8_t*>(secret_.data()), secret_.size()};
  }
  bool Equals(const protocol::Account& other) const override;

 private:
  std::string secret_;
};

// Registers the account conversion and the creators of the inbound (ServerConfig) and the
// outbound (ClientConfig). Called once at start-up.
void Register();

}  // namespace norrix::proxy::mtproto
