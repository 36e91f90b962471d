#pragma once
// Recognises a TLS ClientHello from the first bytes of a session and reads its server name.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace norrix::protocol::tls {

// What the TLS sniffer learnt: the server name exactly as the client sent it.
struct SniffHeader {
  std::string domain;

  std::string_view Protocol() const { return "tls"; }
  const std::string& Domain() const { return domain; }
};

// Whether a record's major version byte is that of SSL 3 and every TLS version.
inline bool IsValidTLSVersion(uint8_t major) { return major == 3; }

// Sniffs the probe (the bytes received so far). Answers the header, the shared no-decision error
// (common::NoDecisionError()) while the first record is incomplete, or a failure
// ("not TLS header", "not client hello").
Result<SniffHeader> SniffTLS(std::span<const uint8_t> probe);

// Reads the server name out of a ClientHello handshake message (the payload of the first
// record) into `header`. Every length is checked against the bytes present before it is used.
Error ReadClientHello(std::span<const uint8_t> payload, SniffHeader& header);

}  // namespace norrix::protocol::tls
