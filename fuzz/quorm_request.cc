// The Quorm server's request reader: the request header (behind a valid authentication for a
// fixed user and second, enciphered by the harness so the fuzzer writes the plain header) and
// then the request body by the security and options the header chose.
//
// Input: L (1) | flags (1) | L bytes of plain header | body bytes. Flag 0x01 appends the header's
// correct FNV-1a checksum, so inputs can get past the checksum.

#include <vector>

#include "core/common/asio.h"
#include "core/common/crypto/aes.h"
#include "core/proxy/quorm/encoding/auth.h"
#include "core/proxy/quorm/encoding/server.h"
#include "core/proxy/quorm/validator.h"
#include "fuzz/fuzz.h"
#include "fuzz/quorm.h"

using namespace norrix;
namespace qe = proxy::quorm::encoding;

namespace {

Awaitable<int> Serve(std::shared_ptr<buf::ByteReader> source, qe::ServerSession& session,
                     size_t input_size) {
  auto header = co_await session.DecodeRequestHeader(source);
  if (!header) co_return 0;
  auto body = session.DecodeRequestBody(*header, source);
  if (!body) co_return 0;
  co_return co_await fuzz::Drain(**body, input_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 < data[0]) return 0;
  static asio::io_context io;
  static auto clock = [] { return fuzz::quorm::kNow; };
  static const auto validator = [] {
    auto v =
        proxy::quorm::TimedUserValidator::New(io.get_executor(), protocol::DefaultIDHash, clock);
    v->Add(*fuzz::quorm::User());
    return v;
  }();

  const size_t header_len = data[0];
  const bool with_checksum = data[1] & 1;
  std::vector<uint8_t> wire;
  {
    uint8_t ts[8];
    qe::PutUint64(ts, static_cast<uint64_t>(fuzz::quorm::kNow));
    auto h = protocol::DefaultIDHash(fuzz::quorm::Account().ID().Bytes());
    h->Write(ts);
    wire = h->Sum();
  }
  const size_t start = wire.size();
  wire.insert(wire.end(), data + 2, data + 2 + header_len);
  if (with_checksum) {
    wire.resize(wire.size() + 4);
    qe::PutUint32(&wire[wire.size() - 4], qe::Authenticate({data + 2, header_len}));
  }
  crypto::NewAesEncryptionStream(fuzz::quorm::Account().ID().CmdKey(),
                                 qe::HashTimestamp(fuzz::quorm::kNow))
      ->XORKeyStream({wire.data() + start, wire.size() - start},
                     {wire.data() + start, wire.size() - start});
  wire.insert(wire.end(), data + 2 + header_len, data + size);

  // A fresh replay history each time: the same session keys in two inputs are no replay.
  asio::io_context ctx;
  qe::ServerSession session(validator, qe::SessionHistory::New(ctx.get_executor(), clock));
  auto source = std::make_shared<fuzz::InputReader>(wire, fuzz::ReadSizeFor(wire));
  (void)fuzz::RunSync(ctx, Serve(source, session, wire.size()));
  return 0;
}
