/*
 * Runs the client's half of one exchange: it writes the request header and body, then reads the
 * response header and body. The constructor fixes the secrets of the session, the request header
 * carries them to the server, and the response keys are derived from them, so one session object
 * must serve both directions. Reading the response header leaves behind the cipher stream that a
 * LEGACY response body continues, so DecodeResponseHeader has to run before DecodeResponseBody.
 */
#include "core/proxy/quorm/encoding/client.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/common/buf/buffer.h"
#include "core/common/common.h"
#include "core/common/crypto/aes.h"
#include "core/common/dice/dice.h"
#include "core/proxy/quorm/account.h"
#include "core/proxy/quorm/encoding/auth.h"
#include "core/proxy/quorm/encoding/body.h"
#include "core/proxy/quorm/encoding/codec.h"
#include "core/proxy/quorm/encoding/commands.h"

namespace norrix::proxy::quorm::encoding {
namespace {

void RandomBytes(std::span<uint8_t> out) {
  // Session keys come from here, so a failure ends the process rather than letting it go on with
  // predictable bytes.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("quorm: the cryptographic random source failed\n", stderr);
    std::abort();
  }
}

std::array<uint8_t, 33> DrawSessionBytes() {
  std::array<uint8_t, 33> b;
  RandomBytes(b);
  return b;
}

}  // namespace

ClientSession::ClientSession(protocol::IDHash id_hash)
    : ClientSession(std::move(id_hash), DrawSessionBytes()) {}

// Splits the 33 bytes: 0 to 15 are the body key, 16 to 31 the body IV, and 32 the byte the server
// must echo. Given fixed bytes, the session's keys are reproducible.
ClientSession::ClientSession(protocol::IDHash id_hash, std::span<const uint8_t, 33> random)
    : id_hash_(std::move(id_hash)) {
  std::copy_n(random.begin(), 16, request_body_key_.begin());
  std::copy_n(random.begin() + 16, 16, request_body_iv_.begin());
  response_header_ = random[32];
  // The response keys are never sent: whoever has read the request header can compute them with
  // the same MD5.
  response_body_key_ = Md5(request_body_key_);
  response_body_iv_ = Md5(request_body_iv_);
}

Awaitable<Error> ClientSession::EncodeRequestHeader(const protocol::RequestHeader& header,
                                                    buf::ByteWriter& writer) {
  const protocol::Timestamp ts = protocol::NewTimestampGenerator(protocol::NowTime(), 30)();
  const auto padding_len = static_cast<uint8_t>(dice::Roll(16));
  co_return co_await EncodeRequestHeaderAt(header, writer, ts, padding_len);
}

Awaitable<Error> ClientSession::EncodeRequestHeaderAt(const protocol::RequestHeader& header,
                                                      buf::ByteWriter& writer,
                                                      protocol::Timestamp ts, uint8_t padding_len) {
  // No user, no account and an account of another type all end up as null here.
  const auto* account =
      header.user ? dynamic_cast<const MemoryAccount*>(header.user->account.get()) : nullptr;
  if (account == nullptr) {
    common::Must(newError("a Quorm request needs a user with a Quorm account"));
  }
  // Checked before the first write, so a refused request puts nothing on the wire.
  if (!IsSupportedSecurity(header.security)) co_return UnsupportedSecurity(header.security);

  // The authentication.
  {
    uint8_t ts_bytes[8];
    PutUint64(ts_bytes, static_cast<uint64_t>(ts));
    // A hash keyed with one of the account's IDs over the timestamp. It goes out ahead of the
    // encrypted part, and the same ts makes the header IV below, so the two must not use different
    // times.
    std::unique_ptr<protocol::KeyedHash> h = id_hash_(account->AnyValidID().Bytes());
    h->Write(ts_bytes);
    std::vector<uint8_t> auth = h->Sum();
    buf::IoResult r = co_await writer.Write(auth);
    if (r.err) co_return r.err;
  }

  buf::Buffer b = buf::New();
  const uint8_t version = 1;
  b.Write({&version, 1});
  // The IV goes before the key, the reverse of their order in the random bytes.
  b.Write(request_body_iv_);
  b.Write(request_body_key_);
  // Only 4 bits are left for the length, which shares a byte with the security type: length 5 with
  // type 3 gives 0x53.
  padding_len &= 0x0F;
  const uint8_t fields[] = {
      response_header_,
      header.option.value(),
      static_cast<uint8_t>(padding_len << 4 | static_cast<uint8_t>(header.security)),
      0,
      static_cast<uint8_t>(header.command),
  };
  b.Write(fields);
  // A mux request names no target, so its header goes straight from the command to the padding.
  if (header.command != protocol::RequestCommand::kMux) {
    Error err = header.address ? AddressParser().WriteAddressPort(b, header.address, header.port)
                               : newError("no target address");
    if (err) co_return newError("failed to writer address and port").Base(err);
  }
  if (padding_len > 0) RandomBytes(b.Extend(padding_len));
  PutUint32(b.Extend(4).data(), Authenticate(b.BytesTo(b.Len() - 4)));

  const auto cmd_key = account->ID().CmdKey();
  const auto iv = HashTimestamp(ts);
  // Encrypts in place, and last, so that the padding and checksum are covered too. The key comes
  // from the account's main ID, whereas the authentication above may use another valid one.
  crypto::NewAesEncryptionStream(cmd_key, iv)->XORKeyStream(b.Bytes(), b.Bytes());
  buf::IoResult r = co_await writer.Write(b.Bytes());
  co_return r.err;
}

Result<std::shared_ptr<buf::Writer>> ClientSession::EncodeRequestBody(
    const protocol::RequestHeader& header, std::shared_ptr<buf::ByteWriter> writer) {
  // No stream is passed on, so a LEGACY request body starts its own CFB stream and does not
  // continue the header's cipher.
  return NewBodyWriter(header, BodyKeys{request_body_key_, request_body_iv_}, std::move(writer));
}

Awaitable<Result<protocol::ResponseHeader>> ClientSession::DecodeResponseHeader(
    std::shared_ptr<buf::ByteReader> reader) {
  // Kept as a member because a LEGACY body goes on with this same cipher state.
  response_reader_ = crypto::NewCryptionReader(
      crypto::NewAesDecryptionStream(response_body_key_, response_body_iv_), std::move(reader));

  // The echoed byte, the option, the command id and the length of the command's data.
  uint8_t head[4];
  buf::IoResult r = co_await buf::ReadFull(*response_reader_, head);
  if (r.err) co_return std::unexpected(newError("failed to read response header").Base(r.err));
  // A mismatch means that the reply belongs to another request or was decrypted with the wrong
  // keys.
  if (head[0] != response_header_) {
    co_return std::unexpected(newError("unexpected response header. Expecting ",
                                       static_cast<int>(response_header_), " but actually ",
                                       static_cast<int>(head[0])));
  }
  protocol::ResponseHeader header;
  header.option = head[1];
  // Command id 0 stands for no command, and the length byte is then not looked at.
  if (head[2] == 0) co_return header;

  // At most 255 bytes, as the length is one byte. They are read in full even if the command is
  // then dropped, so that the body starts at the right place.
  std::vector<uint8_t> data(head[3]);
  r = co_await buf::ReadFull(*response_reader_, data);
  if (r.err) co_return std::unexpected(newError("failed to read response command").Base(r.err));
  // A command that does not decode is dropped; the response itself is still good.
  if (auto cmd = UnmarshalCommand(head[2], data)) header.command = std::move(*cmd);
  co_return header;
}

Result<std::shared_ptr<buf::Reader>> ClientSession::DecodeResponseBody(
    const protocol::RequestHeader& header, std::shared_ptr<buf::ByteReader> reader) {
  // For LEGACY the kept stream is used and `reader` is ignored; the other modes read from `reader`
  // directly and ignore the stream.
  return NewBodyReader(header, BodyKeys{response_body_key_, response_body_iv_}, std::move(reader),
                       response_reader_);
}

}  // namespace norrix::proxy::quorm::encoding
