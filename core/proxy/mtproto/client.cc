#include "core/proxy/mtproto/client.h"

#include <utility>
#include <vector>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/cryption.h"
#include "core/common/session/session.h"
#include "core/features/policy/policy.h"
#include "core/proxy/relay.h"

namespace norrix::proxy::mtproto {
namespace {

// How the relay over the datacenter's connection reports its failures: as they are.
constexpr proxy::RelayWords kRelayWords{newError, nullptr, nullptr};

// The outbound keeps no timers of its own (the inbound's end ends the session): its relay's are
// set beyond any session's life.
features::policy::Session Untimed() {
  features::policy::Session policy = features::policy::SessionDefault();
  constexpr std::chrono::hours kNever(24 * 365 * 10);
  policy.timeouts.connection_idle = kNever;
  policy.timeouts.downlink_only = kNever;
  policy.timeouts.uplink_only = kNever;
  return policy;
}

// Session to datacenter: the header (bytes 0-55 plain, 56-63 enciphered), then the session's
// data under the cipher that has enciphered the header.
class RequestDirection final : public proxy::StepsDirection {
 public:
  transport::internet::ConnectionPtr conn;
  std::array<uint8_t, kHeaderSize> wire{};

 private:
  Awaitable<Error> Steps() override {
    if (Error err = co_await buf::WriteAllBytes(*conn, wire)) {
      co_return newError("failed to write auth header").Base(err);
    }
    co_return co_await CopyData(*reader, *writer);
  }
};

using DatacenterRelay =
    proxy::RelayOf<RequestDirection, proxy::TargetResponse, proxy::OutboundRelay>;

}  // namespace

Awaitable<Error> Client::Process(session::Context ctx, transport::Link link,
                                 transport::internet::Dialer& dialer) {
  auto outbound = session::OutboundFromContext(ctx);
  if (!outbound || !outbound->target.IsValid()) co_return newError("unknown destination.");
  const net::Destination dest = outbound->target;
  if (dest.network != net::Network::TCP) co_return newError("not TCP traffic", dest.String());

  Result<transport::internet::ConnectionPtr> dialed = co_await dialer.Dial(ctx, dest);
  if (!dialed) {
    co_return newError("failed to dial to ", dest.String()).AtWarning().Base(dialed.error());
  }
  auto relay = std::make_shared<DatacenterRelay>(kRelayWords);
  relay->conn = std::move(*dialed);

  std::unique_ptr<Authentication> auth =
      NewAuthentication(SessionContextFromContext(ctx).connection_type);
  std::shared_ptr<crypto::StreamCipher> encrypt =
      crypto::NewAesCTRStream(auth->encoding_key, auth->encoding_nonce);
  std::shared_ptr<crypto::StreamCipher> decrypt =
      crypto::NewAesCTRStream(auth->decoding_key, auth->decoding_nonce);
  // Bytes 0-55 go out in plain, 56-63 encrypted; the stream then stands at byte 64.
  relay->request.wire = auth->header;
  std::array<uint8_t, kHeaderSize> encrypted{};
  encrypt->XORKeyStream(encrypted, auth->header);
  std::copy(encrypted.begin() + 56, encrypted.end(), relay->request.wire.begin() + 56);
  auth.reset();

  relay->request.conn = relay->conn;
  relay->request.reader = link.reader;
  relay->request.writer = crypto::NewCryptionWriter(std::move(encrypt), relay->conn);
  relay->response.reader =
      std::make_shared<crypto::CryptionBufferReader>(std::move(decrypt), relay->conn);
  relay->response.writer = link.writer;
  const Executor ex = co_await asio::this_coro::executor;
  relay->Prepare(ctx, ex, Untimed());
  co_return co_await proxy::RunRelay(ctx, std::move(relay));
}

}  // namespace norrix::proxy::mtproto
