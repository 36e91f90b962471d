#pragma once
// Recognises an HTTP/1 request from the first bytes of a session and reads its Host.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace norrix::protocol::http {

// What the HTTP sniffer learnt: the protocol version (always 0, HTTP/1) and the requested host,
// lower-cased, without its port (an IPv6 literal without its brackets).
struct SniffHeader {
  uint8_t version = 0;
  std::string host;

  std::string_view Protocol() const { return "http1"; }
  const std::string& Domain() const { return host; }
};

// Sniffs the probe (the bytes received so far). Answers the header, the shared no-decision error
// (common::NoDecisionError()) while more bytes are needed, or "not an HTTP method".
Result<SniffHeader> SniffHTTP(std::span<const uint8_t> probe);

}  // namespace norrix::protocol::http
