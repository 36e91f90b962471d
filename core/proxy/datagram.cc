/*
 * Carries UDP datagrams between one client connection and the many destinations they name. A
 * single loop reads, decodes and dispatches each datagram under a context that holds its request;
 * the reply callback finds the request again in its own context, encodes the answer and sends it
 * in a separate task. The packet contexts derive from one flow context, cancelled when reading
 * fails.
 */
#include "core/proxy/datagram.h"

#include <utility>

#include "core/common/buf/readers.h"
#include "core/common/session/session.h"
#include "core/transport/internet/udp/dispatcher.h"

namespace norrix::proxy {

void SendDatagram(transport::internet::ConnectionPtr conn, buf::Buffer datagram) {
  // Taken first, because the lambda below moves `conn` away.
  Executor ex = conn->GetExecutor();
  asio::co_spawn(
      ex,
      [conn = std::move(conn), d = std::move(datagram)]() -> Awaitable<void> {
        // The closure owns the connection and the buffer, which keeps the bytes valid until the
        // write completes.
        buf::IoResult r = co_await conn->Write(d.Bytes());
        (void)r;
      },
      asio::detached);
}

Awaitable<Error> ServeDatagrams(const session::Context& ctx,
                                transport::internet::ConnectionPtr conn,
                                std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                DecodeDatagram decode, EncodeReply encode,
                                const errors::Component& component, const char* encode_failed) {
  session::Context flow_ctx = ctx.WithCancel();
  // The callback keeps `component` by reference and `encode_failed` as a bare pointer, so both
  // must outlive the dispatcher.
  auto udp_server = transport::internet::udp::NewDispatcher(
      std::move(dispatcher), [conn, encode = std::move(encode), &component, encode_failed](
                                 const session::Context& reply_ctx, buf::Buffer payload) {
        std::shared_ptr<const protocol::RequestHeader> request =
            protocol::RequestHeaderFromContext(reply_ctx);
        if (!request) return;
        Result<buf::Buffer> datagram = encode(reply_ctx, *request, payload.Bytes());
        // The encoded datagram must not refer to the payload's bytes, which are given up here.
        payload.Release();
        if (!datagram) {
          errors::WriteToLog(component(encode_failed).AtWarning().Base(datagram.error()),
                             session::ExportIDToError(reply_ctx));
          return;
        }
        SendDatagram(conn, std::move(*datagram));
      });

  std::shared_ptr<buf::Reader> reader = buf::NewReader(conn);
  while (true) {
    Result<buf::MultiBuffer> mb = co_await reader->ReadMultiBuffer();
    if (!mb) {
      flow_ctx.Cancel();
      co_return mb.error();
    }
    for (buf::Buffer& datagram : *mb) {
      std::optional<protocol::RequestHeader> request = decode(datagram);
      if (!request) continue;
      // Built before the next statement moves the request into the context.
      const net::Destination dest = net::UDPDestination(request->address, request->port);
      session::Context packet_ctx = protocol::ContextWithRequestHeader(
          flow_ctx, std::make_shared<const protocol::RequestHeader>(std::move(*request)));
      co_await udp_server->Dispatch(packet_ctx, dest, std::move(datagram));
    }
  }
}

}  // namespace norrix::proxy
