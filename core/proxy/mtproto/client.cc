#include "core/proxy/mtproto/client.h"

#include <utility>
#include <vector>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/cryption.h"
#include "core/common/session/session.h"
#include "core/common/task/task.h"

namespace norrix::proxy::mtproto {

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
  transport::internet::ConnectionPtr conn = std::move(*dialed);
  struct CloseOnExit {
    transport::internet::ConnectionPtr conn;
    ~CloseOnExit() { (void)conn->Close(); }
  } close_conn{conn};

  std::unique_ptr<Authentication> auth =
      NewAuthentication(SessionContextFromContext(ctx).connection_type);
  std::shared_ptr<crypto::StreamCipher> encrypt =
      crypto::NewAesCTRStream(auth->encoding_key, auth->encoding_nonce);
  std::shared_ptr<crypto::StreamCipher> decrypt =
      crypto::NewAesCTRStream(auth->decoding_key, auth->decoding_nonce);
  // Bytes 0-55 go out in plain, 56-63 encrypted; the stream then stands at byte 64.
  std::array<uint8_t, kHeaderSize> wire = auth->header;
  std::array<uint8_t, kHeaderSize> encrypted{};
  encrypt->XORKeyStream(encrypted, auth->header);
  std::copy(encrypted.begin() + 56, encrypted.end(), wire.begin() + 56);
  auth.reset();

  task::Task request_task = [conn, encrypt, wire, reader = link.reader]() -> Awaitable<Error> {
    if (Error err = co_await buf::WriteAllBytes(*conn, wire)) {
      co_return newError("failed to write auth header").Base(err);
    }
    auto writer = crypto::NewCryptionWriter(encrypt, conn);
    co_return co_await buf::Copy(*reader, *writer);
  };
  task::Task response_task = [conn, decrypt, writer = link.writer]() -> Awaitable<Error> {
    std::shared_ptr<buf::Reader> reader = buf::NewReader(crypto::NewCryptionReader(decrypt, conn));
    co_return co_await buf::Copy(*reader, *writer);
  };
  Error err = co_await task::Run(
      task::WithContext(ctx),
      task::Parallel(
          {std::move(request_task),
           task::Single(std::move(response_task), task::OnSuccess(task::Close(link.writer)))}))();
  if (err) co_return newError("connection ends").Base(err);
  co_return Error();
}

}  // namespace norrix::proxy::mtproto
