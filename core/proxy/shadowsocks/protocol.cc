/*
 * Encodes and decodes the Shadowsocks wire format for TCP streams and UDP packets. On TCP,
 * WriteTCPRequest sends an IV and an encrypted address header, and ReadTCPSession takes them off
 * again and leaves a reader for the body. The reply has its own IV but no address header. Each UDP
 * packet stands alone and carries IV, address and payload together. Ciphers other than AEAD can
 * add one-time authentication, whose keys are built from the IV, so the IV must be kept until the
 * tags are made or checked.
 */
#include "core/proxy/shadowsocks/protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/common/buf/multi_buffer.h"
#include "core/common/bytespool/pool.h"
#include "core/common/common.h"

namespace norrix::proxy::shadowsocks {
namespace {

// A chunk is a two-byte big-endian length, a 10-byte tag and then the data, which therefore starts
// at offset 12.
constexpr int32_t kChunkHead = 2 + kOTATagSize;
// The address type is in the low four bits, so a byte such as 0x13 still selects 0x03, the domain
// form.
constexpr uint8_t kAddressTypeMask = 0x0F;

// Empty spans are skipped because a cipher may have an IV size of zero. A generator failure goes
// to common::Must, so that no caller goes on with an unfilled IV.
void RandomBytes(std::span<uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    common::Must(newError("failed to generate random bytes").AtError());
  }
}

// AEAD ciphers authenticate their own data, so the option has no effect for them.
bool UsesOTA(const protocol::RequestHeader& request, const Cipher& cipher) {
  return !cipher.IsAEAD() && request.option.Has(kRequestOptionOneTimeAuth);
}

// The pointer is borrowed from the user, who must outlive it. A null user, a user without an
// account and an account of another protocol all end in the same error.
Result<const MemoryAccount*> AccountOfUser(const protocol::MemoryUser* user) {
  const MemoryAccount* account = user != nullptr ? AccountOf(*user) : nullptr;
  if (account == nullptr) return std::unexpected(newError("user account is not valid"));
  return account;
}

// The IV in front of a stream of the cipher.
Awaitable<Result<std::vector<uint8_t>>> ReadIV(const Cipher& cipher, buf::ByteReader& reader) {
  std::vector<uint8_t> iv(static_cast<size_t>(cipher.IVSize()));
  // With an IV size of zero nothing is read, and the empty IV is returned as a success.
  if (!iv.empty()) {
    buf::IoResult r = co_await buf::ReadFull(reader, iv);
    if (r.err) co_return std::unexpected(newError("failed to read IV").Base(r.err));
  }
  co_return iv;
}

// A byte source over bytes in memory.
class BytesReader final : public buf::ByteReader {
 public:
  // Keeps a view and no copy, so the bytes must outlive the reader.
  explicit BytesReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override {
    // Running out of bytes is an end of stream, so parsing a truncated request fails and does not
    // wait for more.
    if (bytes_.empty()) co_return buf::IoResult{0, buf::EndOfStream()};
    const size_t n = std::min(dst.size(), bytes_.size());
    std::memcpy(dst.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    co_return buf::IoResult{n, {}};
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace

// Built on the first call and shared from then on; the language makes that initialization
// thread-safe.
const protocol::AddressSerializer& AddressParser() {
  static const protocol::AddressSerializer parser = protocol::NewAddressParser({
      protocol::AddressFamilyByte(0x01, net::AddressFamily::kIPv4),
      protocol::AddressFamilyByte(0x04, net::AddressFamily::kIPv6),
      protocol::AddressFamilyByte(0x03, net::AddressFamily::kDomain),
      protocol::WithAddressTypeParser([](uint8_t b) -> uint8_t { return b & kAddressTypeMask; }),
  });
  return parser;
}

// Gives null both when there is no account and when the account is of another type.
const MemoryAccount* AccountOf(const protocol::MemoryUser& user) {
  return dynamic_cast<const MemoryAccount*>(user.account.get());
}

// The key is the IV followed by the cipher key and is the same on each call. The generator owns a
// copy, so the spans passed in may go away, but the span it returns lives only as long as the
// generator or a copy of it.
KeyGenerator HeaderKeyGenerator(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(iv.begin(), iv.end());
  bytes->insert(bytes->end(), key.begin(), key.end());
  return [bytes]() -> std::span<const uint8_t> { return *bytes; };
}

// The key is the IV followed by a four-byte big-endian counter that advances on each call. With a
// 16-byte IV the keys are 20 bytes long: the first ends in 00 00 00 00, the second in 00 00 00 01.
// Both ends must take one key per chunk, in order, or the tags stop matching. Copies of the
// generator share one counter, and the next call overwrites the span returned before.
KeyGenerator ChunkKeyGenerator(std::span<const uint8_t> iv) {
  struct State {
    std::vector<uint8_t> bytes;
    uint32_t counter = 0;
  };
  auto state = std::make_shared<State>();
  state->bytes.assign(iv.begin(), iv.end());
  state->bytes.resize(iv.size() + 4);
  return [state]() -> std::span<const uint8_t> {
    uint8_t* c = state->bytes.data() + state->bytes.size() - 4;
    const uint32_t n = state->counter++;
    c[0] = static_cast<uint8_t>(n >> 24);
    c[1] = static_cast<uint8_t>(n >> 16);
    c[2] = static_cast<uint8_t>(n >> 8);
    c[3] = static_cast<uint8_t>(n);
    return state->bytes;
  };
}

void Authenticator::Authenticate(std::span<const uint8_t> data, std::span<uint8_t> out) {
  // The key is fetched exactly once per call, which is what keeps a chunk authenticator's counter
  // in step with the chunks.
  std::span<const uint8_t> key = key_();
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           mac.data(), &n) == nullptr) {
    common::Must(newError("HMAC-SHA1 failed").AtError());
  }
  // HMAC-SHA1 gives 20 bytes, of which the tag is the first 10; a shorter `out` gets fewer.
  std::memcpy(out.data(), mac.data(), std::min<size_t>({out.size(), kOTATagSize, n}));
}

// Uses up one key even when the tag does not match. A tag of the wrong length is refused, and the
// comparison takes the same time wherever the bytes differ.
bool Authenticator::Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag) {
  std::array<uint8_t, kOTATagSize> want{};
  Authenticate(data, want);
  return tag.size() == want.size() && CRYPTO_memcmp(tag.data(), want.data(), want.size()) == 0;
}

Awaitable<Result<buf::MultiBuffer>> ChunkReader::ReadMultiBuffer() {
  std::array<uint8_t, 2> size{};
  buf::IoResult r = co_await buf::ReadFull(*reader_, size);
  // A stream that ends between two chunks comes through here too, with the end of stream as the
  // base error.
  if (r.err) co_return std::unexpected(newError("failed to read size").Base(r.err));
  // At most 65535 + 10 bytes: the length field cannot ask for more.
  const int32_t len = (size[0] << 8) | size[1];
  // Holds the tag with the data behind it: size bytes 01 02 give a len of 258 and an area of 268
  // bytes. It comes from a pool, so each way out below has to free it.
  bytespool::Slice area = bytespool::Alloc(len + kOTATagSize);
  std::span<uint8_t> chunk = area.span().first(static_cast<size_t>(len + kOTATagSize));
  r = co_await buf::ReadFull(*reader_, chunk);
  if (r.err) {
    bytespool::Free(std::move(area));
    co_return std::unexpected(r.err);
  }
  std::span<const uint8_t> data = chunk.subspan(kOTATagSize);
  if (!auth_.Verify(data, chunk.first(kOTATagSize))) {
    bytespool::Free(std::move(area));
    co_return std::unexpected(newError("invalid auth"));
  }
  buf::MultiBuffer mb;
  // The data is copied out because the pooled area is given back before returning.
  buf::MergeBytes(mb, data);
  bytespool::Free(std::move(area));
  co_return mb;
}

// The one buffer is reused for each chunk, so a write must be finished before the next begins.
ChunkWriter::ChunkWriter(std::shared_ptr<buf::ByteWriter> writer, Authenticator auth)
    : writer_(std::move(writer)), auth_(std::move(auth)), buffer_(kOTAChunkBuffer) {}

Awaitable<Error> ChunkWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // The body runs at least once, so an empty MultiBuffer is still sent as one chunk of length
  // zero. Larger input is split into chunks of at most kOTAChunkBuffer - 12 bytes.
  do {
    std::span<uint8_t> data = std::span(buffer_).subspan(kChunkHead);
    // The data goes in first, behind the space left for the head, because both the length and the
    // tag depend on it.
    const int32_t n = buf::SplitBytes(mb, data);
    buffer_[0] = static_cast<uint8_t>(n >> 8);
    buffer_[1] = static_cast<uint8_t>(n);
    auth_.Authenticate(data.first(static_cast<size_t>(n)), std::span(buffer_).subspan(2, 10));
    Error err = co_await buf::WriteAllBytes(
        *writer_, std::span(buffer_).first(static_cast<size_t>(kChunkHead + n)));
    if (err) {
      // After a failed write the chunks not yet sent are released, since nobody else will consume
      // them.
      buf::ReleaseMulti(mb);
      co_return err;
    }
  } while (!mb.IsEmpty());
  co_return Error();
}

// Reads the IV in clear, then the decrypted address, then the OTA tag if flagged; what follows is
// the body. Each step depends on the one before, as the IV is needed to decrypt and the address
// type byte holds the flag.
Awaitable<Result<TCPSession>> ReadTCPSession(std::shared_ptr<const protocol::MemoryUser> user,
                                             std::shared_ptr<buf::ByteReader> reader) {
  Result<const MemoryAccount*> account = AccountOfUser(user.get());
  if (!account) co_return std::unexpected(account.error());
  const Cipher& cipher = (*account)->GetCipher();
  Result<std::vector<uint8_t>> iv = co_await ReadIV(cipher, *reader);
  if (!iv) co_return std::unexpected(iv.error());
  std::shared_ptr<buf::Reader> decrypted =
      cipher.NewDecryptionReader((*account)->Key(), *iv, std::move(reader));
  // Header and body come from one buffered stream: bytes read ahead of the header are kept.
  auto stream = std::dynamic_pointer_cast<buf::BufferedReader>(decrypted);
  // A decryption reader that already buffers is used directly; others are wrapped, because the
  // header is parsed as bytes while the body is read as buffers.
  if (!stream) stream = std::make_shared<buf::BufferedReader>(std::move(decrypted));

  TCPSession session;
  session.request.version = 1;
  session.request.user = user;
  session.request.command = protocol::RequestCommand::kTCP;
  // Collects the header as it was sent, with the flag still set, because the tag is computed over
  // exactly these bytes.
  buf::Buffer raw = buf::New();
  Result<protocol::AddressPort> dest = co_await AddressParser().ReadAddressPort(&raw, *stream);
  if (!dest) co_return std::unexpected(newError("failed to read address").Base(dest.error()));
  session.request.address = dest->address;
  session.request.port = dest->port;

  bool ota = false;
  // Disabled refuses flagged requests and Enabled refuses unflagged ones; with any other mode the
  // client's flag decides. The type byte is present because the address has been read
  // successfully.
  if (!cipher.IsAEAD()) {
    ota = (raw.Byte(0) & kAddressTypeOTAFlag) != 0;
    const OneTimeAuth mode = (*account)->OneTimeAuthMode();
    if (ota && mode == AccountMessage::Disabled) {
      co_return std::unexpected(
          newError("rejecting connection with OTA enabled, while server disables OTA"));
    }
    if (!ota && mode == AccountMessage::Enabled) {
      co_return std::unexpected(
          newError("rejecting connection with OTA disabled, while server enables OTA"));
    }
  }
  if (ota) {
    session.request.option.Set(kRequestOptionOneTimeAuth);
    std::array<uint8_t, kOTATagSize> tag{};
    buf::IoResult r = co_await buf::ReadFull(*stream, tag);
    if (r.err) co_return std::unexpected(newError("Failed to read OTA").Base(r.err));
    // The header is checked with a key from the IV and the cipher key, the body with the counter
    // keys. Two separate authenticators keep the header from using up chunk key 0.
    Authenticator header_auth(HeaderKeyGenerator((*account)->Key(), *iv));
    if (!header_auth.Verify(raw.Bytes(), tag)) co_return std::unexpected(newError("invalid OTA"));
    session.body = std::make_shared<ChunkReader>(stream, Authenticator(ChunkKeyGenerator(*iv)));
  } else {
    session.body = std::move(stream);
  }
  co_return session;
}

// Sends the header and returns the writer for the body. The header goes through the same
// encryption writer as the body, so the two form one continuous encrypted stream.
Awaitable<Result<std::shared_ptr<buf::Writer>>> WriteTCPRequest(
    const protocol::RequestHeader& request, std::shared_ptr<PrefixWriter> writer) {
  Result<const MemoryAccount*> account = AccountOfUser(request.user.get());
  if (!account) co_return std::unexpected(account.error());
  const Cipher& cipher = (*account)->GetCipher();
  const bool ota = UsesOTA(request, cipher);
  std::vector<uint8_t> iv(static_cast<size_t>(cipher.IVSize()));
  RandomBytes(iv);
  // The IV goes out with the header.
  writer->Hold(iv);
  std::shared_ptr<buf::Writer> body = cipher.NewEncryptionWriter((*account)->Key(), iv, writer);

  buf::Buffer header = buf::New();
  if (Error err = AddressParser().WriteAddressPort(header, request.address, request.port)) {
    co_return std::unexpected(newError("failed to write address").Base(err));
  }
  if (ota) {
    // The flag must be set before the tag is computed, since the receiver checks the tag over the
    // flagged byte.
    header.SetByte(0, header.Byte(0) | kAddressTypeOTAFlag);
    std::array<uint8_t, kOTATagSize> tag{};
    Authenticator(HeaderKeyGenerator((*account)->Key(), iv)).Authenticate(header.Bytes(), tag);
    header.Write(tag);
  }
  if (Error err = co_await body->WriteMultiBuffer(buf::MultiBuffer(std::move(header)))) {
    co_return std::unexpected(newError("failed to write header").Base(err));
  }
  // Chunking starts only after the header is written: the header carries its own tag and is not
  // framed as a chunk.
  if (ota) {
    // The stream ciphers' writer is a byte sink as well.
    auto sink = std::dynamic_pointer_cast<buf::ByteWriter>(body);
    if (!sink) common::Must(newError("stream cipher writer is no byte sink").AtError());
    body = std::make_shared<ChunkWriter>(std::move(sink), Authenticator(ChunkKeyGenerator(iv)));
  }
  co_return body;
}

// The reply has no address header, so the bytes behind the IV are already the body.
Awaitable<Result<std::shared_ptr<buf::Reader>>> ReadTCPResponse(
    const protocol::MemoryUser& user, std::shared_ptr<buf::ByteReader> reader) {
  Result<const MemoryAccount*> account = AccountOfUser(&user);
  if (!account) co_return std::unexpected(account.error());
  const Cipher& cipher = (*account)->GetCipher();
  Result<std::vector<uint8_t>> iv = co_await ReadIV(cipher, *reader);
  if (!iv) co_return std::unexpected(iv.error());
  co_return cipher.NewDecryptionReader((*account)->Key(), *iv, std::move(reader));
}

namespace {

// The response of a cipher that reads its IV apart from the stream: read on the first read.
class ResponseReader final : public buf::Reader {
 public:
  ResponseReader(std::shared_ptr<const protocol::MemoryUser> user,
                 std::shared_ptr<buf::Reader> from_server)
      : user_(std::move(user)),
        from_server_(std::make_shared<buf::BufferedReader>(std::move(from_server))) {}

  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // Waiting for the IV here, and not on construction, lets the session start before the server
    // has replied.
    if (!plain_) {
      Result<std::shared_ptr<buf::Reader>> plain = co_await ReadTCPResponse(*user_, from_server_);
      if (!plain) co_return std::unexpected(plain.error());
      plain_ = std::move(*plain);
      // The user and the source were needed only for the setup; later reads go straight to plain_.
      user_.reset();
      from_server_.reset();
    }
    co_return co_await plain_->ReadMultiBuffer();
  }

 private:
  std::shared_ptr<const protocol::MemoryUser> user_;
  // Buffered because the IV is read as bytes while the source delivers whole buffers; what arrives
  // behind the IV stays here for decryption.
  std::shared_ptr<buf::BufferedReader> from_server_;
  std::shared_ptr<buf::Reader> plain_;
};

}  // namespace

// The account is checked at once, so a bad user fails before anything is read. A null result from
// NewStreamReader selects the reader that fetches the IV separately; from_server is passed as a
// copy because that fallback still needs it.
Result<std::shared_ptr<buf::Reader>> NewTCPResponseReader(
    std::shared_ptr<const protocol::MemoryUser> user, std::shared_ptr<buf::Reader> from_server) {
  Result<const MemoryAccount*> account = AccountOfUser(user.get());
  if (!account) return std::unexpected(account.error());
  if (std::shared_ptr<buf::Reader> reader =
          (*account)->GetCipher().NewStreamReader((*account)->Key(), from_server)) {
    return reader;
  }
  return std::make_shared<ResponseReader>(std::move(user), std::move(from_server));
}

// Uses a fresh IV, independent of the request's. Nothing is sent here: the IV is handed to the
// writer to go ahead of the encrypted data.
Result<std::shared_ptr<buf::Writer>> WriteTCPResponse(const protocol::RequestHeader& request,
                                                      std::shared_ptr<PrefixWriter> writer) {
  Result<const MemoryAccount*> account = AccountOfUser(request.user.get());
  if (!account) return std::unexpected(account.error());
  const Cipher& cipher = (*account)->GetCipher();
  std::vector<uint8_t> iv(static_cast<size_t>(cipher.IVSize()));
  RandomBytes(iv);
  writer->Hold(iv);
  return cipher.NewEncryptionWriter((*account)->Key(), iv, std::move(writer));
}

// Builds IV, address, payload and optional tag in one buffer, then has the cipher encrypt it in
// place.
Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request,
                                    std::span<const uint8_t> payload) {
  Result<const MemoryAccount*> account = AccountOfUser(request.user.get());
  if (!account) return std::unexpected(account.error());
  const Cipher& cipher = (*account)->GetCipher();
  const bool ota = UsesOTA(request, cipher);
  const int32_t iv_size = cipher.IVSize();

  buf::Buffer b = buf::New();
  RandomBytes(b.Extend(iv_size));
  if (Error err = AddressParser().WriteAddressPort(b, request.address, request.port)) {
    return std::unexpected(newError("failed to write address").Base(err));
  }
  // Room for the tag is counted before anything is written, so an oversized payload is refused
  // whole. For a 16-byte IV, a 7-byte IPv4 address with port and a 10-byte OTA tag, the payload
  // may be at most buf::kSize - 33 bytes.
  const int32_t tag = ota ? kOTATagSize : (cipher.IsAEAD() && iv_size > 0 ? kAEADTagSize : 0);
  if (static_cast<size_t>(b.Len()) + payload.size() + static_cast<size_t>(tag) >
      static_cast<size_t>(buf::kSize)) {
    return std::unexpected(newError("UDP payload too large: ", payload.size()));
  }
  b.Write(payload);
  if (ota) {
    // The byte at iv_size is the address type, the first one behind the IV. It is flagged before
    // the tag is computed over address and payload, and the tag is then encrypted along with them.
    b.SetByte(iv_size, b.Byte(iv_size) | kAddressTypeOTAFlag);
    std::array<uint8_t, kOTATagSize> mac{};
    Authenticator(HeaderKeyGenerator((*account)->Key(), b.BytesTo(iv_size)))
        .Authenticate(b.BytesFrom(iv_size), mac);
    b.Write(mac);
  }
  if (Error err = cipher.EncodePacket((*account)->Key(), b)) {
    return std::unexpected(newError("failed to encrypt UDP payload").Base(err));
  }
  return b;
}

// Works in place: on success `packet` holds just the payload, and the returned header tells where
// it goes.
Result<protocol::RequestHeader> DecodeUDPPacket(std::shared_ptr<const protocol::MemoryUser> user,
                                                buf::Buffer& packet) {
  Result<const MemoryAccount*> account = AccountOfUser(user.get());
  if (!account) return std::unexpected(account.error());
  const Cipher& cipher = (*account)->GetCipher();
  // The IV is gone after decryption; one-time authentication needs it for its key.
  std::array<uint8_t, 16> iv{};
  const size_t iv_size =
      cipher.IsAEAD() ? 0 : std::min(iv.size(), static_cast<size_t>(cipher.IVSize()));
  // A packet shorter than the IV is not copied, as that would read past its end.
  if (iv_size > 0 && packet.Len() >= static_cast<int32_t>(iv_size)) {
    std::memcpy(iv.data(), packet.Bytes().data(), iv_size);
  }
  if (Error err = cipher.DecodePacket((*account)->Key(), packet)) {
    return std::unexpected(newError("failed to decrypt UDP payload").Base(err));
  }

  protocol::RequestHeader request;
  request.version = 1;
  request.user = user;
  request.command = protocol::RequestCommand::kUDP;
  // An empty plaintext has no type byte to inspect, so it goes straight on to the address parser.
  if (!cipher.IsAEAD() && !packet.IsEmpty()) {
    const bool ota = (packet.Byte(0) & kAddressTypeOTAFlag) != 0;
    const OneTimeAuth mode = (*account)->OneTimeAuthMode();
    if (ota && mode == AccountMessage::Disabled) {
      return std::unexpected(
          newError("rejecting packet with OTA enabled, while server disables OTA").AtWarning());
    }
    if (!ota && mode == AccountMessage::Enabled) {
      return std::unexpected(
          newError("rejecting packet with OTA disabled, while server enables OTA").AtWarning());
    }
    if (ota) {
      const int32_t len = packet.Len();
      if (len < kOTATagSize) return std::unexpected(newError("invalid OTA"));
      Authenticator auth(HeaderKeyGenerator((*account)->Key(), std::span(iv).first(iv_size)));
      // The tag is the last 10 bytes: of a 60-byte plaintext the first 50 are authenticated and
      // the rest compared.
      if (!auth.Verify(packet.BytesTo(len - kOTATagSize), packet.BytesFrom(len - kOTATagSize))) {
        return std::unexpected(newError("invalid OTA"));
      }
      // Cut off the tag, or it would be delivered as the end of the payload.
      packet.Resize(0, len - kOTATagSize);
      request.option.Set(kRequestOptionOneTimeAuth);
    }
  }
  // The flag is cleared only now, because the tag check above needs the type byte as it was sent.
  if (!packet.IsEmpty()) packet.SetByte(0, packet.Byte(0) & kAddressTypeMask);
  Result<protocol::AddressPort> dest = AddressParser().ReadAddressPort(packet);
  if (!dest) return std::unexpected(newError("failed to parse address").Base(dest.error()));
  request.address = dest->address;
  request.port = dest->port;
  return request;
}

// Runs the coroutine parser synchronously over a complete request in memory and keeps only its
// header.
Result<protocol::RequestHeader> ParseTCPRequest(std::shared_ptr<const protocol::MemoryUser> user,
                                                std::span<const uint8_t> wire) {
  asio::io_context io;
  std::optional<Result<protocol::RequestHeader>> out;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        Result<TCPSession> session =
            co_await ReadTCPSession(user, std::make_shared<BytesReader>(wire));
        if (session) {
          out = std::move(session->request);
        } else {
          out = std::unexpected(session.error());
        }
      },
      asio::detached);
  // Returns once the coroutine has finished, as BytesReader never waits for I/O. That is also why
  // the lambda may capture locals by reference.
  io.run();
  if (!out) return std::unexpected(newError("request not parsed"));
  return std::move(*out);
}

// Each read takes one datagram and returns its payload; the decoded address is dropped, so callers
// do not learn the packet's source. A packet that cannot be decoded is reported as a read error.
Awaitable<Result<buf::MultiBuffer>> UDPReader::ReadMultiBuffer() {
  buf::Buffer b = buf::New();
  buf::IoResult r = co_await b.ReadFrom(*reader_);
  if (r.err) co_return std::unexpected(r.err);
  Result<protocol::RequestHeader> header = DecodeUDPPacket(user_, b);
  if (!header) co_return std::unexpected(header.error());
  co_return buf::MultiBuffer(std::move(b));
}

// Each call makes one datagram with its own IV, addressed by the stored request.
Awaitable<buf::IoResult> UDPWriter::Write(std::span<const uint8_t> payload) {
  Result<buf::Buffer> datagram = EncodeUDPPacket(request_, payload);
  if (!datagram) co_return buf::IoResult{0, datagram.error()};
  buf::IoResult r = co_await writer_->Write(datagram->Bytes());
  // Reports the caller's payload size and not the larger datagram size, so that a complete write
  // is not taken for a miscount.
  co_return buf::IoResult{r.err ? 0 : payload.size(), r.err};
}

}  // namespace norrix::proxy::shadowsocks
