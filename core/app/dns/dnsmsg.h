#pragma once
// DNS messages over UDP: queries are built with ldns; answers are read by a small reader of our
// own that treats every byte as hostile (counts larger than the message, truncated records,
// compression pointers that loop or point forward) and never reads past the message.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::app::dns {

inline constexpr errors::Component newError{"core/app/dns"};

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;

// One query: recursion desired, one question of class IN, and, when `client_ip` holds 4 or 16
// bytes, an OPT record with the EDNS0 client-subnet option (/24 of an IPv4 address, /96 of an
// IPv6 one). Fails for a name that cannot be encoded (labels over 63 bytes, an empty label, more
// than 255 bytes, or an escape character).
Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view fqdn, uint16_t qtype,
                                        std::span<const uint8_t> client_ip);

// The client-subnet option's data: family, source prefix, scope prefix 0, masked address bytes.
std::vector<uint8_t> ClientSubnetOption(std::span<const uint8_t> client_ip);

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
  bool IsResponse() const { return (flags & 0x8000) != 0; }
};

struct Question {
  // Labels joined by "." with a final "." ("." for the root); "." and "\" inside a label are
  // escaped with "\".
  std::string name;
  uint16_t type = 0;
  uint16_t qclass = 0;
};

struct Record {
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  std::span<const uint8_t> data;  // into the message
};

struct Response {
  Header header;
  std::vector<Question> questions;
  // The answer records read before the section ended or a record could not be read.
  std::vector<Record> answers;
  // Why the answer section ended early; none when all ANCOUNT records were read.
  Error answers_error;
};

// Reads a response. Fails with "failed to parse DNS response" (a short header) or "failed to
// skip questions in DNS response" (a question that cannot be read), both at Warning.
Result<Response> ParseResponse(std::span<const uint8_t> msg);

// Whether two names are equal, ignoring ASCII letter case.
bool SameName(std::string_view a, std::string_view b);

}  // namespace norrix::app::dns
