#include "core/proxy/datagram.h"

#include "core/common/asio.h"

namespace norrix::proxy {

void SendDatagram(transport::internet::ConnectionPtr conn, buf::Buffer datagram) {
  Executor ex = conn->GetExecutor();
  asio::co_spawn(
      ex,
      [conn = std::move(conn), d = std::move(datagram)]() -> Awaitable<void> {
        buf::IoResult r = co_await conn->Write(d.Bytes());
        (void)r;
      },
      asio::detached);
}

}  // namespace norrix::proxy
