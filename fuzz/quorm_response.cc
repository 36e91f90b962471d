// The Quorm client's response reader: the response header (check byte, option, command) and the
// response body, for each security type and option set. The harness enciphers the header (and a
// LEGACY body, which continues its cipher stream) so the fuzzer writes plain bytes.
//
// Input: mode (1) | response bytes. Mode bits 0-1 pick the security type, bits 2-5 the options,
// bit 6 UDP; bit 7 makes the harness write the command's correct FNV-1a checksum, so inputs can
// get past it.

#include <vector>

#include "core/common/crypto/aes.h"
#include "core/proxy/quorm/encoding/auth.h"
#include "core/proxy/quorm/encoding/client.h"
#include "fuzz/fuzz.h"
#include "fuzz/quorm.h"

using namespace norrix;
namespace qe = proxy::quorm::encoding;

namespace {

Awaitable<int> Read(std::shared_ptr<buf::ByteReader> source, qe::ClientSession& session,
                    const protocol::RequestHeader& request, size_t input_size) {
  auto header = co_await session.DecodeResponseHeader(source);
  if (!header) co_return 0;
  auto body = session.DecodeResponseBody(request, source);
  if (!body) co_return 0;
  co_return co_await fuzz::Drain(**body, input_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr protocol::SecurityType kSecurity[] = {
      protocol::SecurityType::LEGACY, protocol::SecurityType::AES128_GCM,
      protocol::SecurityType::CHACHA20_POLY1305, protocol::SecurityType::NONE};
  const uint8_t mode = data[0];
  protocol::RequestHeader request;
  request.version = 1;
  request.command = (mode & 0x40) ? protocol::RequestCommand::kUDP : protocol::RequestCommand::kTCP;
  request.security = kSecurity[mode & 3];
  request.option = static_cast<uint8_t>((mode >> 2) & 0x0F);
  request.user = fuzz::quorm::User();

  const auto random = fuzz::quorm::SessionBytes();
  qe::ClientSession session(protocol::DefaultIDHash, random);
  std::vector<uint8_t> wire(data + 1, data + size);
  // The enciphered part: the response header, or everything for a LEGACY body.
  size_t plain_header = 4;
  if (wire.size() >= 4 && wire[2] != 0) plain_header += wire[3];
  if ((mode & 0x80) && wire.size() >= plain_header && plain_header >= 4 + 4) {
    qe::PutUint32(&wire[4], qe::Authenticate({wire.data() + 8, plain_header - 8}));
  }
  const size_t ciphered = request.security == protocol::SecurityType::LEGACY
                              ? wire.size()
                              : std::min(wire.size(), plain_header);
  const auto key = qe::Md5(session.RequestBodyKey());
  const auto iv = qe::Md5(session.RequestBodyIV());
  crypto::NewAesEncryptionStream(key, iv)->XORKeyStream({wire.data(), ciphered},
                                                        {wire.data(), ciphered});
  auto source = std::make_shared<fuzz::InputReader>(wire, fuzz::ReadSizeFor(wire));
  (void)fuzz::RunSync(Read(source, session, request, wire.size()));
  return 0;
}
