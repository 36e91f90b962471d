#include "core/proxy/quorm/encoding/server.h"

#include "core/common/buf/buffer.h"
#include "core/common/common.h"
#include "core/common/crypto/aes.h"
#include "core/common/mux/marker.h"
#include "core/proxy/quorm/account.h"
#include "core/proxy/quorm/encoding/auth.h"
#include "core/proxy/quorm/encoding/body.h"
#include "core/proxy/quorm/encoding/codec.h"
#include "core/proxy/quorm/encoding/commands.h"

namespace norrix::proxy::quorm::encoding {
namespace {

using protocol::SecurityType;

// The fixed part of the header: version, body IV, body key, check byte, options, padding and
// security, a reserved byte and the command.
constexpr int32_t kFixedHeaderLen = 38;

SecurityType ParseSecurityType(uint8_t nibble) {
  if (nibble == 0) return SecurityType::LEGACY;
  if (nibble <= 5) return static_cast<SecurityType>(nibble);
  return SecurityType::UNKNOWN;
}

}  // namespace

ServerSession::ServerSession(std::shared_ptr<TimedUserValidator> validator,
                             std::shared_ptr<SessionHistory> history)
    : validator_(std::move(validator)), history_(std::move(history)) {}

Awaitable<Result<protocol::RequestHeader>> ServerSession::DecodeRequestHeader(
    std::shared_ptr<buf::ByteReader> reader) {
  uint8_t auth[16];
  buf::IoResult r = co_await buf::ReadFull(*reader, auth);
  if (r.err) co_return std::unexpected(newError("failed to read request header").Base(r.err));

  std::optional<TimedUserValidator::Match> match = validator_->Get(auth);
  if (!match) co_return std::unexpected(newError("invalid user"));
  const auto* account = dynamic_cast<const MemoryAccount*>(match->user->account.get());
  if (account == nullptr) common::Must(newError("a Quorm validator holds a foreign account"));

  // Every later byte of the opening is read through the header's cipher.
  auto decrypt = crypto::NewCryptionReader(
      crypto::NewAesDecryptionStream(account->ID().CmdKey(), HashTimestamp(match->timestamp)),
      std::move(reader));

  buf::Buffer b = buf::New();
  r = co_await b.ReadFullFrom(*decrypt, kFixedHeaderLen);
  if (r.err) co_return std::unexpected(newError("failed to read request header").Base(r.err));

  protocol::RequestHeader header;
  header.version = b.Byte(0);
  std::copy_n(b.Bytes().begin() + 1, 16, request_body_iv_.begin());
  std::copy_n(b.Bytes().begin() + 17, 16, request_body_key_.begin());

  SessionID sid;
  std::copy_n(account->ID().Bytes().begin(), 16, sid.user.begin());
  sid.key = request_body_key_;
  sid.nonce = request_body_iv_;
  if (!history_->AddIfNotExists(sid, match->timestamp)) {
    co_return std::unexpected(newError("duplicated session id, possibly under replay attack"));
  }

  response_header_ = b.Byte(33);
  header.option = b.Byte(34);
  const uint8_t padding_len = b.Byte(35) >> 4;
  header.security = ParseSecurityType(b.Byte(35) & 0x0F);
  header.command = static_cast<protocol::RequestCommand>(b.Byte(37));

  switch (header.command) {
    case protocol::RequestCommand::kTCP:
    case protocol::RequestCommand::kUDP: {
      // A target the codec cannot read is reported below: as a broken checksum when its bytes
      // break it, else as an invalid address.
      auto target = co_await AddressParser().ReadAddressPort(&b, *decrypt);
      if (target) {
        header.address = target->address;
        header.port = target->port;
      }
      break;
    }
    case protocol::RequestCommand::kMux:
      header.address = mux::MuxMarkerDestination().address;
      header.port = net::Port(0);
      break;
    default:
      break;
  }

  if (padding_len > 0) {
    r = co_await b.ReadFullFrom(*decrypt, padding_len);
    if (r.err) co_return std::unexpected(newError("failed to read padding").Base(r.err));
  }

  uint8_t sum[4];
  r = co_await buf::ReadFull(*decrypt, sum);
  if (r.err) co_return std::unexpected(newError("failed to read checksum").Base(r.err));
  if (GetUint32(sum) != Authenticate(b.Bytes()))
    co_return std::unexpected(newError("invalid auth"));

  if (!header.address) co_return std::unexpected(newError("invalid remote address"));
  if (header.security == SecurityType::UNKNOWN || header.security == SecurityType::AUTO) {
    co_return std::unexpected(
        newError("unknown security type: ",
                 ::norrix::core::common::protocol::SecurityType_Name(header.security)));
  }
  header.user = std::move(match->user);
  co_return header;
}

Result<std::shared_ptr<buf::Reader>> ServerSession::DecodeRequestBody(
    const protocol::RequestHeader& header, std::shared_ptr<buf::ByteReader> reader) {
  return NewBodyReader(header, BodyKeys{request_body_key_, request_body_iv_}, std::move(reader));
}

Awaitable<Error> ServerSession::EncodeResponseHeader(const protocol::ResponseHeader& header,
                                                     std::shared_ptr<buf::ByteWriter> writer) {
  response_body_key_ = Md5(request_body_key_);
  response_body_iv_ = Md5(request_body_iv_);
  response_writer_ = crypto::NewCryptionWriter(
      crypto::NewAesEncryptionStream(response_body_key_, response_body_iv_), std::move(writer));

  buf::Buffer b = buf::New();
  const uint8_t head[] = {response_header_, header.option.value()};
  b.Write(head);
  if (MarshalCommand(header.command.get(), b)) {
    // No command, or one that cannot be coded: the header says "no command".
    const uint8_t none[] = {0, 0};
    b.Write(none);
  }
  buf::IoResult r = co_await response_writer_->Write(b.Bytes());
  co_return r.err;
}

Result<std::shared_ptr<buf::Writer>> ServerSession::EncodeResponseBody(
    const protocol::RequestHeader& header, std::shared_ptr<buf::ByteWriter> writer) {
  return NewBodyWriter(header, BodyKeys{response_body_key_, response_body_iv_}, std::move(writer),
                       response_writer_);
}

}  // namespace norrix::proxy::quorm::encoding
