/*
 * Runs the server and client sides of a SOCKS handshake over a byte reader and writer, and puts
 * the SOCKS 5 UDP header on datagrams or takes it off. On the server, Handshake reads two bytes,
 * picks the version and continues in Handshake4, or in Auth5 and then Handshake5; both paths write
 * the success reply before they return a RequestHeader. ClientHandshake walks the version 5
 * exchange from the other end: method, optional credentials, request, bound address. UDPReader and
 * UDPWriter are thin layers over DecodeUDPPacket and EncodeUDPPacket. A ServerSession's
 * configuration, port and hook are only read during a handshake, so the hook must be set before
 * Handshake starts.
 */
#include "core/proxy/socks/protocol.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace norrix::proxy::socks {
namespace {

constexpr uint8_t kSocks4Version = 0x04;
constexpr uint8_t kSocks5Version = 0x05;

constexpr uint8_t kAuthNone = 0x00;
constexpr uint8_t kAuthPassword = 0x02;
// Sent in place of a method number when the configured method is not among those offered.
constexpr uint8_t kAuthNoMatchingMethod = 0xFF;
// The username/password exchange has a version number of its own, which is 1 and not 5.
constexpr uint8_t kAuthSubVersion = 0x01;
constexpr uint8_t kAuthSuccess = 0x00;
// A client must treat a status other than 0 as a failure, so the exact non-zero value does not
// matter.
constexpr uint8_t kAuthFailure = 0xFF;

// SOCKS 4 has its own reply codes, in which 0 does not mean success; on the wire 90 and 91 are 5A
// and 5B.
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kSocks4Rejected = 91;

constexpr uint8_t kSocks5Succeeded = 0x00;
constexpr uint8_t kSocks5CommandNotSupported = 0x07;

constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kCmdBind = 0x02;
constexpr uint8_t kCmdUDPAssociate = 0x03;
// Extended CONNECT variants some clients send; served as plain CONNECT.
constexpr uint8_t kCmdConnectF0 = 0xF0;
constexpr uint8_t kCmdConnectF1 = 0xF1;

// ULEN and PLEN are one byte each, so a longer name or password cannot be expressed on the wire.
constexpr size_t kMaxCredentialLen = 255;

// Wraps an error so that coroutines with different Result types can all return it the same way;
// the target Result converts from std::unexpected<Error>.
template <typename T>
std::unexpected<Error> Fail(T&& err) {
  return std::unexpected<Error>(Error(std::forward<T>(err)));
}

// Reads one zero-terminated field (a SOCKS 4 USERID or 4a domain) and returns the bytes before the
// zero. A field that fills the whole buffer without one fails with "buffer overrun".
Awaitable<Result<std::string>> ReadUntilNull(buf::ByteReader& reader) {
  // The buffer doubles as the length limit: the zero counts towards buf::kSize, so the longest
  // field that can be accepted has kSize - 1 bytes.
  buf::Buffer b = buf::New();
  while (b.Len() < buf::kSize) {
    // One byte at a time, because the length is unknown until the zero arrives. A larger read
    // could swallow the start of the next field or of the data behind the request, and there is no
    // way to put bytes back.
    buf::IoResult r = co_await b.ReadFullFrom(reader, 1);
    if (r.err) co_return Fail(r.err);
    if (b.Byte(b.Len() - 1) == 0) {
      // Drops the terminator, so "user" followed by a zero comes back as four bytes. A field
      // holding only the zero gives an empty string, which is a success here.
      b.Resize(0, b.Len() - 1);
      co_return b.String();
    }
  }
  co_return Fail(newError("buffer overrun"));
}

// An empty offer gives false, so a client that lists no methods is refused like one that lists the
// wrong ones.
bool HasAuthMethod(uint8_t method, std::span<const uint8_t> offered) {
  for (uint8_t m : offered) {
    if (m == method) return true;
  }
  return false;
}

struct Credentials {
  std::string username;
  std::string password;
};

// The username/password request: version (ignored), ULEN, name, PLEN, password.
Awaitable<Result<Credentials>> ReadUsernamePassword(buf::ByteReader& reader) {
  // One buffer serves all four reads. Reads append to it, so it is cleared between fields to make
  // Byte() and String() see the current field alone. For 01 05 "alice" 06 "s3cret" the reads take
  // 2, 5, 1 and 6 bytes.
  buf::Buffer b = buf::New();
  Credentials c;
  buf::IoResult r = co_await b.ReadFullFrom(reader, 2);
  if (r.err) co_return Fail(r.err);
  // Both lengths come from a single byte, so they are at most 255 and the field fits into the
  // buffer.
  int32_t ulen = b.Byte(1);
  b.Clear();
  r = co_await b.ReadFullFrom(reader, ulen);
  if (r.err) co_return Fail(r.err);
  c.username = b.String();
  b.Clear();
  r = co_await b.ReadFullFrom(reader, 1);
  if (r.err) co_return Fail(r.err);
  int32_t plen = b.Byte(0);
  b.Clear();
  r = co_await b.ReadFullFrom(reader, plen);
  if (r.err) co_return Fail(r.err);
  c.password = b.String();
  co_return c;
}

// Collects the bytes first, so that a short reply leaves in one write and not byte by byte. The
// list must fit into one buffer; the longest one used here has 8 bytes.
Awaitable<Error> WriteBytes(buf::ByteWriter& writer, std::initializer_list<uint8_t> bytes) {
  buf::Buffer b = buf::New();
  for (uint8_t x : bytes) b.WriteByte(x);
  Error err = co_await buf::WriteAllBytes(writer, b.Bytes());
  co_return err;
}

// 00, the code, port 0 and address 0.0.0.0.
Awaitable<Error> WriteSocks4Response(buf::ByteWriter& writer, uint8_t code) {
  Error err = co_await WriteBytes(writer, {0x00, code, 0, 0, 0, 0, 0, 0});
  co_return err;
}

// 05, REP, 00 and the bound address through the codec.
Awaitable<Error> WriteSocks5Response(buf::ByteWriter& writer, uint8_t rep,
                                     const net::Address& address, net::Port port) {
  buf::Buffer b = buf::New();
  b.WriteByte(kSocks5Version);
  b.WriteByte(rep);
  b.WriteByte(0x00);
  // The length of the reply depends on the address type: 10 bytes for IPv4, 22 for IPv6, 7 plus
  // the name for a domain. An address that cannot be encoded returns here, before anything is
  // written.
  Error err = AddressCodec().WriteAddressPort(b, address, port);
  if (err) co_return err;
  err = co_await buf::WriteAllBytes(writer, b.Bytes());
  co_return err;
}

Awaitable<Error> WriteSocks5AuthenticationResponse(buf::ByteWriter& writer, uint8_t version,
                                                   uint8_t auth) {
  Error err = co_await WriteBytes(writer, {version, auth});
  co_return err;
}

}  // namespace

// The codec is built once, on first use, and deliberately never deleted, so the returned reference
// stays valid even while other static objects are destroyed at exit.
const protocol::AddressSerializer& AddressCodec() {
  static const protocol::AddressSerializer* codec =
      new protocol::AddressSerializer(protocol::NewAddressParser({
          protocol::AddressFamilyByte(0x01, net::AddressFamily::kIPv4),
          protocol::AddressFamilyByte(0x04, net::AddressFamily::kIPv6),
          protocol::AddressFamilyByte(0x03, net::AddressFamily::kDomain),
      }));
  return *codec;
}

Awaitable<Result<protocol::RequestHeader>> ServerSession::Handshake(buf::ByteReader& reader,
                                                                    buf::ByteWriter& writer) {
  // The handshake's small fields are read into the coroutine's frame, not into pooled buffers: a
  // client that connects and stays silent then holds no buffer while it waits.
  std::array<uint8_t, 2> b;
  buf::IoResult r = co_await buf::ReadFull(reader, b);
  if (r.err) co_return Fail(newError("insufficient header").Base(r.err));
  const uint8_t version = b[0];
  // Its meaning depends on the version: the command in SOCKS 4, the number of offered methods in
  // SOCKS 5. It is passed on because it has already been taken from the reader.
  const uint8_t second = b[1];
  switch (version) {
    case kSocks4Version: {
      auto header = co_await Handshake4(second, reader, writer);
      co_return header;
    }
    case kSocks5Version: {
      // Authentication has to finish first: its messages precede the request in the stream, and
      // Handshake5 expects the reader to stand at the request's version byte.
      Error err = co_await Auth5(second, reader, writer);
      if (err) co_return Fail(err);
      auto header = co_await Handshake5(reader, writer);
      co_return header;
    }
    default:
      co_return Fail(newError("unknown Socks version: ", version));
  }
}

Awaitable<Result<protocol::RequestHeader>> ServerSession::Handshake4(uint8_t command,
                                                                     buf::ByteReader& reader,
                                                                     buf::ByteWriter& writer) {
  // SOCKS 4 carries a USERID but no password, so it has no way to meet a password requirement.
  if (config_->auth_type() == AuthType::PASSWORD) {
    // Refused at once: the rest of the request is never read.
    co_await WriteSocks4Response(writer, kSocks4Rejected);
    co_return Fail(newError("socks 4 is not allowed when auth is required."));
  }
  std::array<uint8_t, 6> b;
  buf::IoResult r = co_await buf::ReadFull(reader, b);
  if (r.err) co_return Fail(newError("insufficient header").Base(r.err));
  // The port is big-endian: 00 50 gives 80 and 01 BB gives 443.
  const net::Port port(static_cast<uint16_t>((b[0] << 8) | b[1]));
  const std::span<const uint8_t> ip = std::span<const uint8_t>(b).subspan(2, 4);

  // The USERID's value plays no part in the decision, but it has to be consumed, since a 4a domain
  // or the client's payload comes right after it.
  auto userid = co_await ReadUntilNull(reader);
  if (!userid) co_return Fail(userid.error());

  // SOCKS 4a: a first address byte of 0 means the client leaves name resolution to the server.
  std::optional<std::string> domain;
  if (ip[0] == 0x00) {
    auto read = co_await ReadUntilNull(reader);
    if (!read) co_return Fail(newError("failed to read domain for socks 4a").Base(read.error()));
    domain = std::move(*read);
  }

  // Checked only after all fields were read, so a refused SOCKS 4 request leaves none of its own
  // bytes in the reader. The result of writing the refusal is ignored, and the caller gets the
  // reason for the refusal.
  if (command != kCmdConnect) {
    co_await WriteSocks4Response(writer, kSocks4Rejected);
    co_return Fail(newError("unsupported command: ", command));
  }
  net::Address address;
  if (domain) {
    // The same rule as every other name a peer sends: an IP literal is an IP, anything else must
    // be a plain host name (no empty name, no control or non-ASCII bytes).
    auto parsed = protocol::AddressFromDomainField(*domain);
    if (!parsed) {
      co_await WriteSocks4Response(writer, kSocks4Rejected);
      co_return Fail(newError("failed to read domain for socks 4a").Base(parsed.error()));
    }
    address = std::move(*parsed);
  } else {
    // The four bytes are already in network order: C0 00 02 01 becomes 192.0.2.1.
    address = net::IPAddress(ip);
  }
  protocol::RequestHeader header;
  header.version = kSocks4Version;
  header.command = protocol::RequestCommand::kTCP;
  header.address = std::move(address);
  header.port = port;
  // If the granted reply cannot be written, the parsed request is dropped and the write error is
  // the result.
  Error err = co_await WriteSocks4Response(writer, kSocks4Granted);
  if (err) co_return Fail(err);
  co_return header;
}

Awaitable<Error> ServerSession::Auth5(uint8_t nmethods, buf::ByteReader& reader,
                                      buf::ByteWriter& writer) {
  std::array<uint8_t, 255> b;
  // The count is one byte, so 255 entries are enough for every value and the view cannot run past
  // the array. With a count of 0 it is empty, and the lookup below refuses the client.
  const std::span<uint8_t> methods = std::span<uint8_t>(b).first(nmethods);
  buf::IoResult r = co_await buf::ReadFull(reader, methods);
  if (r.err) co_return newError("failed to read auth methods").Base(r.err);

  // The server never chooses: the configured method must be among those offered.
  const uint8_t expected = config_->auth_type() == AuthType::PASSWORD ? kAuthPassword : kAuthNone;
  if (!HasAuthMethod(expected, methods)) {
    // The client learns of the refusal through FF. Whether that write succeeds does not change the
    // error returned.
    co_await WriteSocks5AuthenticationResponse(writer, kSocks5Version, kAuthNoMatchingMethod);
    co_return newError("no matching auth method");
  }
  Error err = co_await WriteSocks5AuthenticationResponse(writer, kSocks5Version, expected);
  if (err) co_return newError("failed to write auth response").Base(err);
  // Without a password the method choice is the last message of this phase, and the next byte
  // already belongs to the request.
  if (expected != kAuthPassword) co_return Error();

  auto creds = co_await ReadUsernamePassword(reader);
  if (!creds) {
    co_return newError("failed to read username and password for authentication")
        .Base(creds.error());
  }
  // Name and password are checked together and share one error and one status, so the reply does
  // not tell the client which of the two was wrong.
  if (!HasAccount(*config_, creds->username, creds->password)) {
    co_await WriteSocks5AuthenticationResponse(writer, kAuthSubVersion, kAuthFailure);
    co_return newError("invalid username or password");
  }
  err = co_await WriteSocks5AuthenticationResponse(writer, kAuthSubVersion, kAuthSuccess);
  if (err) co_return newError("failed to write auth response").Base(err);
  co_return Error();
}

Awaitable<Result<protocol::RequestHeader>> ServerSession::Handshake5(buf::ByteReader& reader,
                                                                     buf::ByteWriter& writer) {
  // Version, command and reserved byte; the decision below rests on the command alone. The address
  // is left in the reader for the codec.
  std::array<uint8_t, 3> b;
  buf::IoResult r = co_await buf::ReadFull(reader, b);
  if (r.err) co_return Fail(newError("failed to read request").Base(r.err));
  const uint8_t cmd = b[1];

  protocol::RequestCommand command = protocol::RequestCommand::kTCP;
  // Stays empty for an accepted command. The switch only records a refusal, so that the reply for
  // every refused command is written in one place below.
  Error refusal;
  switch (cmd) {
    case kCmdConnect:
    case kCmdConnectF0:
    case kCmdConnectF1:
      command = protocol::RequestCommand::kTCP;
      break;
    case kCmdUDPAssociate:
      if (config_->udp_enabled()) {
        command = protocol::RequestCommand::kUDP;
      } else {
        refusal = newError("UDP is not enabled.");
      }
      break;
    case kCmdBind:
      refusal = newError("TCP bind is not supported.");
      break;
    default:
      refusal = newError("unknown command ", cmd);
      break;
  }
  if (refusal) {
    // The destination bytes of a refused request are left unread.
    co_await WriteSocks5Response(writer, kSocks5CommandNotSupported, net::AnyIP(), net::Port(0));
    co_return Fail(refusal);
  }

  // If the address cannot be read, the handshake ends without a request reply; the client has then
  // seen nothing after the authentication phase.
  auto dest = co_await AddressCodec().ReadAddressPort(nullptr, reader);
  if (!dest) co_return Fail(newError("failed to read address").Base(dest.error()));

  net::Address bound_address = net::AnyIP();
  net::Port bound_port(kConnectReplyPort);
  if (command == protocol::RequestCommand::kUDP) {
    // For UDP the client sends its datagrams to this address, so it has to be reachable from the
    // client. Loopback is the fallback and suits clients on the same host; others need a
    // configured address.
    bound_address = net::LocalHostIP();
    // A configured message that holds neither an IP nor a domain counts as unset.
    if (config_->has_address()) {
      net::Address configured = net::AsAddress(config_->address());
      if (configured) bound_address = std::move(configured);
    }
    bound_port = port_;
    // The hook is optional. It runs before the write, so it has already run even if the reply then
    // fails.
    if (before_udp_reply_) before_udp_reply_();
  }
  Error err = co_await WriteSocks5Response(writer, kSocks5Succeeded, bound_address, bound_port);
  if (err) co_return Fail(err);

  protocol::RequestHeader header;
  header.version = kSocks5Version;
  header.command = command;
  header.address = std::move(dest->address);
  header.port = dest->port;
  co_return header;
}

Awaitable<Result<std::optional<protocol::RequestHeader>>> ClientHandshake(
    const protocol::RequestHeader& request, buf::ByteReader& reader, buf::ByteWriter& writer) {
  // This choice drives the rest: the method offered, the answer accepted from the server, and
  // whether the credentials are sent.
  uint8_t method = kAuthNone;
  const Account* account = nullptr;
  if (request.user) {
    // The cast gives null both for a missing account and for an account of another protocol;
    // either ends the handshake before a byte is sent.
    account = dynamic_cast<const Account*>(request.user->account.get());
    if (account == nullptr) co_return Fail(newError("the user's account is not a SOCKS account"));
    // Checked before the casts to uint8_t further down, which would turn a length of 256 into 0.
    // With both at 255 the credentials message takes 513 bytes.
    if (account->username().size() > kMaxCredentialLen ||
        account->password().size() > kMaxCredentialLen) {
      co_return Fail(newError("user name or password longer than 255 bytes"));
    }
    method = kAuthPassword;
  }

  // Method selection alone: a server reads the credentials only after it has chosen the method,
  // and may drop bytes that arrive before its choice.
  buf::Buffer b = buf::New();
  b.WriteByte(kSocks5Version);
  // Number of methods offered. With just one on offer, the server can either take it or refuse.
  b.WriteByte(0x01);
  b.WriteByte(method);
  Error err = co_await buf::WriteAllBytes(writer, b.Bytes());
  if (err) co_return Fail(err);

  // The buffer still holds the greeting and reads append, so without clearing it Byte(0) would be
  // our own version byte and not the server's.
  b.Clear();
  buf::IoResult r = co_await b.ReadFullFrom(reader, 2);
  if (r.err) co_return Fail(r.err);
  if (b.Byte(0) != kSocks5Version) {
    co_return Fail(newError("unexpected server version: ", b.Byte(0)).AtWarning());
  }
  // Covers FF as well as a server that picks a method which was not offered, such as 00 when a
  // user is set.
  if (b.Byte(1) != method) co_return Fail(newError("auth method not supported.").AtWarning());

  if (method == kAuthPassword) {
    b.Clear();
    b.WriteByte(kAuthSubVersion);
    b.WriteByte(static_cast<uint8_t>(account->username().size()));
    b.WriteString(account->username());
    b.WriteByte(static_cast<uint8_t>(account->password().size()));
    b.WriteString(account->password());
    err = co_await buf::WriteAllBytes(writer, b.Bytes());
    if (err) co_return Fail(err);
    // Without this, Byte(1) would be the length of the user name just sent and not the server's
    // status.
    b.Clear();
    r = co_await b.ReadFullFrom(reader, 2);
    if (r.err) co_return Fail(r.err);
    if (b.Byte(1) != kAuthSuccess) co_return Fail(newError("server rejects account: ", b.Byte(1)));
  }

  b.Clear();
  b.WriteByte(kSocks5Version);
  const bool udp = request.command == protocol::RequestCommand::kUDP;
  b.WriteByte(udp ? kCmdUDPAssociate : kCmdConnect);
  b.WriteByte(0x00);
  // A UDP ASSOCIATE names the address the client will send its datagrams from, which servers may
  // hold it to. That socket is dialled only after this handshake, so its address is not known
  // yet: all zeros says so. Naming the target there would make such a server drop every datagram.
  err = udp ? AddressCodec().WriteAddressPort(b, net::AnyIP(), net::Port(0))
            : AddressCodec().WriteAddressPort(b, request.address, request.port);
  // A destination that cannot be encoded, such as a domain name that is too long, surfaces here.
  // The greeting has been sent by then, but no part of the request.
  if (err) co_return Fail(err);
  err = co_await buf::WriteAllBytes(writer, b.Bytes());
  if (err) co_return Fail(err);

  b.Clear();
  // Version, reply code and reserved byte only. The bound address has a variable length and is
  // read on success; after a rejection it stays unread.
  r = co_await b.ReadFullFrom(reader, 3);
  if (r.err) co_return Fail(r.err);
  if (b.Byte(1) != kSocks5Succeeded) {
    co_return Fail(newError("server rejects request: ", b.Byte(1)));
  }
  b.Clear();
  // Read for CONNECT too, where it is not used: left in the stream, these bytes would be taken for
  // the start of the target's data.
  auto bound = co_await AddressCodec().ReadAddressPort(&b, reader);
  if (!bound) co_return Fail(bound.error());

  if (request.command != protocol::RequestCommand::kUDP) {
    co_return std::optional<protocol::RequestHeader>();
  }
  protocol::RequestHeader relay;
  relay.version = kSocks5Version;
  relay.command = protocol::RequestCommand::kUDP;
  relay.address = std::move(bound->address);
  relay.port = bound->port;
  co_return std::optional<protocol::RequestHeader>(std::move(relay));
}

Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& packet) {
  // Two reserved bytes, the fragment number and the address type make 4 bytes, and an address must
  // follow. Longer packets can still be too short, which the codec reports.
  if (packet.Len() <= 4) return Fail(newError("insufficient length of packet."));
  // Fragments are never reassembled.
  if (packet.Byte(2) != 0x00) return Fail(newError("discarding fragmented payload."));
  // Moves the front to the address type, where the codec starts. A failure after this point leaves
  // the buffer partly consumed, so its content is a payload only on success.
  packet.Advance(3);
  auto dest = AddressCodec().ReadAddressPort(packet);
  if (!dest) return Fail(newError("failed to read UDP header").Base(dest.error()));
  protocol::RequestHeader header;
  header.version = kSocks5Version;
  header.command = protocol::RequestCommand::kUDP;
  header.address = std::move(dest->address);
  header.port = dest->port;
  return header;
}

Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request,
                                    std::span<const uint8_t> payload) {
  buf::Buffer b = buf::New();
  // Two reserved bytes and fragment number 0, which marks a standalone datagram.
  b.WriteByte(0x00);
  b.WriteByte(0x00);
  b.WriteByte(0x00);
  Error err = AddressCodec().WriteAddressPort(b, request.address, request.port);
  if (err) return Fail(err);
  // A datagram cut short would reach the peer as a different, shorter payload.
  if (payload.size() > static_cast<size_t>(buf::kSize - b.Len())) {
    return Fail(newError("UDP payload too large: ", payload.size(), " bytes"));
  }
  b.Write(payload);
  return b;
}

Awaitable<Result<buf::MultiBuffer>> UDPReader::ReadMultiBuffer() {
  buf::Buffer b = buf::New();
  // One read is taken as one datagram, so the source must keep datagram boundaries; a byte stream
  // would not do.
  buf::IoResult r = co_await b.ReadFrom(*reader_);
  if (r.err) co_return Fail(r.err);
  // Decoding trims the header off the buffer. The address in it is dropped, so callers do not
  // learn which peer sent the payload.
  auto header = DecodeUDPPacket(b);
  if (!header) co_return Fail(header.error());
  co_return buf::MultiBuffer(std::move(b));
}

Awaitable<buf::IoResult> UDPWriter::Write(std::span<const uint8_t> payload) {
  auto datagram = EncodeUDPPacket(request_, payload);
  if (!datagram) co_return buf::IoResult{0, datagram.error()};
  buf::IoResult r = co_await writer_->Write(datagram->Bytes());
  if (r.err) co_return buf::IoResult{0, r.err};
  // Counts the caller's bytes, not the header: writing "hi" to an IPv4 target sends 12 bytes and
  // reports 2.
  co_return buf::IoResult{payload.size(), {}};
}

}  // namespace norrix::proxy::socks
