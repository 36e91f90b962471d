/*
 * Turns a lookup into DNS query bytes and reply bytes into a Response. BuildQuery lets ldns encode
 * the packet and adds an OPT record when the client address has 4 or 16 bytes, while ParseResponse
 * walks the reply by hand with one offset that moves past each question and answer. ReadName
 * supplies that offset, and sizes are checked against the message before bytes are loaded. A bad
 * question fails the whole parse; a bad answer record ends the section and keeps the records
 * before it.
 */
#include "core/app/dns/dnsmsg.h"

#include <ldns/ldns.h>

#include <memory>

namespace norrix::app::dns {
namespace {

// The longest name in wire form, and the compression jumps one name may take.
constexpr size_t kMaxNameWire = 255;
constexpr int kMaxJumps = 64;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) {
  // Widened before the shift: a uint16_t would be promoted to int, and a high half of 0x8000 or
  // more would shift into its sign bit.
  return static_cast<uint32_t>(Load16(p)) << 16 | static_cast<uint32_t>(Load16(p + 2));
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Reads the name at `pos`. Answers the offset just past the name where it starts (a compression
// pointer ends it there), and appends its text to `text` when given. Pointers must point before
// themselves, so every jump goes back and no loop can form; the jumps are also counted.
Result<size_t> ReadName(std::span<const uint8_t> msg, size_t pos, std::string* text) {
  // `cur` goes wherever pointers lead, while `end` is fixed at the first pointer or at the final
  // zero byte. Each label adds to `wire` and each jump to `jumps`, so the two limits together end
  // the walk whatever the bytes are.
  size_t cur = pos;
  size_t end = 0;  // 0: not known yet (no name ends at offset 0)
  size_t wire = 0;
  int jumps = 0;
  while (true) {
    if (cur >= msg.size()) return std::unexpected(newError("name runs past the message"));
    const uint8_t len = msg[cur];
    if ((len & 0xC0) == 0xC0) {
      if (cur + 1 >= msg.size()) return std::unexpected(newError("name runs past the message"));
      // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
      // byte after the header.
      const size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg[cur + 1];
      if (end == 0) end = cur + 2;
      if (target >= cur) return std::unexpected(newError("compression pointer does not go back"));
      if (++jumps > kMaxJumps) return std::unexpected(newError("too many compression pointers"));
      cur = target;
      continue;
    }
    if ((len & 0xC0) != 0) return std::unexpected(newError("unknown label type"));
    // Counts the expanded name, length bytes included, across jumps. Three 63-byte labels make
    // 192; a fourth makes 256 and is refused.
    wire += 1 + static_cast<size_t>(len);
    if (wire > kMaxNameWire) return std::unexpected(newError("name longer than 255 bytes"));
    if (len == 0) {
      if (end == 0) end = cur + 1;
      if (text != nullptr && text->empty()) text->push_back('.');
      return end;
    }
    if (cur + 1 + len > msg.size()) return std::unexpected(newError("name runs past the message"));
    if (text != nullptr) {
      for (size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(msg[cur + 1 + i]);
        // Without the escape, one label holding "a.b" would read the same as the two labels "a"
        // and "b".
        if (c == '.' || c == '\\') text->push_back('\\');
        text->push_back(c);
      }
      text->push_back('.');
    }
    cur += 1 + len;
  }
}

struct PacketDeleter {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<uint8_t> ClientSubnetOption(std::span<const uint8_t> client_ip) {
  std::vector<uint8_t> out;
  const bool v4 = client_ip.size() == 4;
  Put16(out, v4 ? 1 : 2);
  out.push_back(v4 ? 24 : 96);  // source prefix length
  out.push_back(0);             // scope prefix length
  // The address masked to the source prefix: its whole bytes only.
  const size_t keep = v4 ? 3 : 12;
  out.insert(out.end(), client_ip.begin(), client_ip.begin() + static_cast<ptrdiff_t>(keep));
  return out;
}

Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view fqdn, uint16_t qtype,
                                        std::span<const uint8_t> client_ip) {
  // ldns reads "\" as an escape: a name holding one would be sent as another name.
  if (fqdn.find('\\') != std::string_view::npos || fqdn.size() > kMaxNameWire) {
    return std::unexpected(newError("cannot encode domain name: ", fqdn));
  }
  ldns_rdf* name = nullptr;
  if (ldns_str2rdf_dname(&name, std::string(fqdn).c_str()) != LDNS_STATUS_OK || name == nullptr) {
    return std::unexpected(newError("cannot encode domain name: ", fqdn));
  }
  std::unique_ptr<ldns_pkt, PacketDeleter> pkt(
      ldns_pkt_query_new(name, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return std::unexpected(newError("cannot build DNS query"));
  ldns_pkt_set_id(pkt.get(), id);
  if (client_ip.size() == 4 || client_ip.size() == 16) {
    std::vector<uint8_t> option;
    Put16(option, 8);  // client subnet
    std::vector<uint8_t> data = ClientSubnetOption(client_ip);
    Put16(option, static_cast<uint16_t>(data.size()));
    option.insert(option.end(), data.begin(), data.end());
    ldns_pkt_set_edns_udp_size(pkt.get(), 1350);
    ldns_pkt_set_edns_extended_rcode(pkt.get(), 0xE0);
    ldns_pkt_set_edns_version(pkt.get(), 0);
    ldns_pkt_set_edns_z(pkt.get(), 0x8000);  // DO
    // ldns copies the bytes, so `option` may go out of scope before the packet is encoded.
    ldns_pkt_set_edns_data(
        pkt.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, option.size(), option.data()));
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK || wire == nullptr) {
    return std::unexpected(newError("cannot build DNS query"));
  }
  std::vector<uint8_t> out(wire, wire + size);
  LDNS_FREE(wire);
  return out;
}

// The records' data points into `msg`, so the caller keeps those bytes alive as long as it uses
// the Response. Authority and additional records are counted in the header but not read.
Result<Response> ParseResponse(std::span<const uint8_t> msg) {
  Response r;
  if (msg.size() < 12) {
    return std::unexpected(newError("failed to parse DNS response")
                               .AtWarning()
                               .Base(newError("message shorter than its header")));
  }
  const uint8_t* p = msg.data();
  r.header =
      Header{Load16(p), Load16(p + 2), Load16(p + 4), Load16(p + 6), Load16(p + 8), Load16(p + 10)};
  size_t pos = 12;
  for (uint16_t i = 0; i < r.header.qdcount; ++i) {
    Question q;
    Result<size_t> next = ReadName(msg, pos, &q.name);
    // Type and class take 4 bytes. An overrun is folded into `next` so that both failures leave
    // through the same return.
    if (next && *next + 4 > msg.size()) next = std::unexpected(newError("question runs past"));
    if (!next) {
      return std::unexpected(
          newError("failed to skip questions in DNS response").AtWarning().Base(next.error()));
    }
    q.type = Load16(p + *next);
    q.qclass = Load16(p + *next + 2);
    pos = *next + 4;
    r.questions.push_back(std::move(q));
  }
  for (uint16_t i = 0; i < r.header.ancount; ++i) {
    Result<size_t> next = ReadName(msg, pos, nullptr);
    if (!next) {
      r.answers_error = next.error();
      break;
    }
    if (*next + 10 > msg.size()) {
      r.answers_error = newError("record header runs past the message");
      break;
    }
    Record rec;
    rec.type = Load16(p + *next);
    rec.rclass = Load16(p + *next + 2);
    rec.ttl = Load32(p + *next + 4);
    const size_t rdlen = Load16(p + *next + 8);
    const size_t start = *next + 10;
    // After 17 bytes of header and question, a 2-byte name and the 10 fixed bytes, data starts at
    // 29. A length of 4 then needs 33 bytes, so a 31-byte message is cut short here.
    if (start + rdlen > msg.size()) {
      r.answers_error = newError("record data runs past the message");
      break;
    }
    rec.data = msg.subspan(start, rdlen);
    r.answers.push_back(rec);
    pos = start + rdlen;
  }
  return r;
}

}  // namespace norrix::app::dns
