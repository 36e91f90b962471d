#include "core/transport/internet/accept_loop.h"

#include <algorithm>

#include "core/common/task/io_pool.h"
#include "core/transport/internet/system_connection.h"

namespace norrix::transport::internet {

template <typename Protocol>
AcceptLoop<Protocol>::AcceptLoop(Acceptor acceptor, Wrap wrap, ConnHandler handler,
                                 errors::Component component)
    : acceptor_(std::move(acceptor)),
      backoff_timer_(acceptor_.get_executor()),
      wrap_(std::move(wrap)),
      handler_(std::move(handler)),
      component_(component) {
  boost::system::error_code ec;
  local_ = acceptor_.local_endpoint(ec);
  if (!ec) addr_ = net::DestinationFromAddr(local_);
}

template <typename Protocol>
void AcceptLoop<Protocol>::Start() {
  asio::co_spawn(
      acceptor_.get_executor(), [self = this->shared_from_this()] { return self->Run(); },
      asio::detached);
}

template <typename Protocol>
void AcceptLoop<Protocol>::Close() {
  std::lock_guard lock(mu_);
  if (closed_.exchange(true)) return;
  boost::system::error_code ec;
  acceptor_.close(ec);
  backoff_timer_.cancel();
}

template <typename Protocol>
Awaitable<void> AcceptLoop<Protocol>::Run() {
  using Socket = typename Protocol::socket;
  auto self = this->shared_from_this();  // the task keeps the loop alive until it is closed
  auto& io = static_cast<asio::io_context&>(
      asio::query(acceptor_.get_executor(), asio::execution::context));
  std::chrono::milliseconds backoff{0};
  // The peer's address as the accept reports it: the connection need not ask for it again.
  typename Protocol::endpoint peer;
  for (;;) {
    // Started under the lock; on a closed acceptor the wait fails at once.
    auto [ec, socket] =
        co_await asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code, Socket)>(
            [this, &io, &peer](auto handler) {
              std::lock_guard lock(mu_);
              acceptor_.async_accept(task::NewSessionStrand(io), peer, std::move(handler));
            },
            kUseTuple);
    if (ec) {
      if (closed_.load() || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor) {
        co_return;
      }
      errors::WriteToLog(
          component_("failed to accepted raw connections").Base(buf::FromIoError(ec)).AtWarning());
      backoff = std::clamp(backoff * 2, kMinBackoff, kMaxBackoff);
      co_await asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code)>(
          [this, backoff](auto handler) {
            std::lock_guard lock(mu_);
            backoff_timer_.expires_after(closed_.load() ? std::chrono::milliseconds{0} : backoff);
            backoff_timer_.async_wait(std::move(handler));
          },
          kUseTuple);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    if (closed_.load()) co_return;  // accepted just before Close: dropped with `socket`
    std::shared_ptr<Connection> conn = SocketConnection<Protocol>::New(std::move(socket), peer);
    if (wrap_) conn = wrap_(std::move(conn));
    handler_(std::move(conn));
  }
}

template class AcceptLoop<asio::ip::tcp>;
template class AcceptLoop<asio::local::stream_protocol>;

}  // namespace norrix::transport::internet
