#include "core/common/protocol/tls/sniff.h"

#include "core/common/registry.h"

namespace norrix::protocol::tls {
namespace {

const Error& NotTLSHeaderError() {
  static const Error err = errors::New("not TLS header");
  return err;
}

const Error& NotClientHelloError() {
  static const Error err = errors::New("not client hello");
  return err;
}

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;
constexpr size_t kMaxSessionIDLength = 32;

// Offsets inside the ClientHello: type (1), length (3), client version (2), random (32).
constexpr size_t kSessionIDLengthOffset = 38;
constexpr size_t kMinClientHelloLength = 42;

uint16_t ReadU16(std::span<const uint8_t> b) {
  return static_cast<uint16_t>((static_cast<uint16_t>(b[0]) << 8) | b[1]);
}

// A name holding a control character is no host name (and must not reach logs or routing).
bool HasControlByte(std::span<const uint8_t> name) {
  for (uint8_t b : name) {
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Looks for a host name in the data of a server name extension. Answers true with the name in
// `header`, false when the list names no host, or the error of a malformed list.
Result<bool> ReadServerName(std::span<const uint8_t> data, SniffHeader& header) {
  if (data.size() < 2) return std::unexpected(NotClientHelloError());
  size_t list_length = ReadU16(data);
  data = data.subspan(2);
  if (list_length != data.size()) return std::unexpected(NotClientHelloError());
  while (!data.empty()) {
    if (data.size() < 3) return std::unexpected(NotClientHelloError());
    uint8_t name_type = data[0];
    size_t name_length = ReadU16(data.subspan(1));
    data = data.subspan(3);
    if (data.size() < name_length) return std::unexpected(NotClientHelloError());
    std::span<const uint8_t> name = data.first(name_length);
    data = data.subspan(name_length);
    if (name_type != kHostNameType) continue;
    if (!name.empty() && name.back() == '.') return std::unexpected(NotClientHelloError());
    if (HasControlByte(name)) return std::unexpected(NotClientHelloError());
    header.domain.assign(reinterpret_cast<const char*>(name.data()), name.size());
    return true;
  }
  return false;
}

}  // namespace

Error ReadClientHello(std::span<const uint8_t> data, SniffHeader& header) {
  if (data.size() < kMinClientHelloLength) return common::NoDecisionError();

  size_t session_id_length = data[kSessionIDLengthOffset];
  if (session_id_length > kMaxSessionIDLength ||
      data.size() < kSessionIDLengthOffset + 1 + session_id_length) {
    return common::NoDecisionError();
  }
  data = data.subspan(kSessionIDLengthOffset + 1 + session_id_length);

  if (data.size() < 2) return common::NoDecisionError();
  size_t cipher_suites_length = ReadU16(data);
  if (cipher_suites_length % 2 == 1 || data.size() < 2 + cipher_suites_length) {
    return NotClientHelloError();
  }
  data = data.subspan(2 + cipher_suites_length);

  if (data.empty()) return common::NoDecisionError();
  size_t compression_methods_length = data[0];
  if (data.size() < 1 + compression_methods_length) return common::NoDecisionError();
  data = data.subspan(1 + compression_methods_length);

  if (data.size() < 2) return NotClientHelloError();
  size_t extensions_length = ReadU16(data);
  data = data.subspan(2);
  if (extensions_length != data.size()) return NotClientHelloError();

  while (!data.empty()) {
    if (data.size() < 4) return NotClientHelloError();
    uint16_t extension = ReadU16(data);
    size_t length = ReadU16(data.subspan(2));
    data = data.subspan(4);
    if (data.size() < length) return NotClientHelloError();
    std::span<const uint8_t> body = data.first(length);
    data = data.subspan(length);
    if (extension != kServerNameExtension) continue;
    Result<bool> found = ReadServerName(body, header);
    if (!found) return found.error();
    if (*found) return {};
  }
  return NotTLSHeaderError();
}

Result<SniffHeader> SniffTLS(std::span<const uint8_t> probe) {
  if (probe.size() < 5) return std::unexpected(common::NoDecisionError());
  if (probe[0] != kHandshakeRecord || !IsValidTLSVersion(probe[1])) {
    return std::unexpected(NotTLSHeaderError());
  }
  size_t record_length = ReadU16(probe.subspan(3));
  if (probe.size() < 5 + record_length) return std::unexpected(common::NoDecisionError());

  SniffHeader header;
  if (Error err = ReadClientHello(probe.subspan(5, record_length), header)) {
    return std::unexpected(err);
  }
  return header;
}

}  // namespace norrix::protocol::tls
