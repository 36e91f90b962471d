#include "core/transport/internet/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/common/task/loops.h"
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
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    // Accepted sockets take TCP_NODELAY over from their listener: when it is set there, their
    // connections need not set it again.
    asio::ip::tcp::no_delay nd;
    acceptor_.get_option(nd, ec);
    no_delay_ = !ec && nd.value();
  }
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
  int in_a_row = 0;
  for (;;) {
    // Accepted here rather than by Asio: the new descriptor is non-blocking from the start, so
    // neither the connection nor Asio switches it again. The peer's address comes with it.
    typename Protocol::endpoint peer;
    int fd = -1;
    int err = 0;
    {
      // Under the lock: a closed acceptor's descriptor number may already be someone else's.
      std::lock_guard lock(mu_);
      if (closed_.load()) co_return;
      if (!accept_ready_) {
        boost::system::error_code ec;
        acceptor_.non_blocking(true, ec);
        accept_ready_ = !ec;
        err = ec.value();
      }
      if (accept_ready_) {
        do {
          socklen_t len = static_cast<socklen_t>(peer.capacity());
          fd =
              ::accept4(acceptor_.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
          err = fd < 0 ? errno : 0;
          if (fd >= 0) peer.resize(len);
          // A connection that was reset before it was taken is simply skipped.
        } while (fd < 0 && (err == EINTR || err == ECONNABORTED || err == EPROTO));
      }
    }
    if (fd < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      in_a_row = 0;
      // Nothing is waiting: wait until a connection is (or the acceptor is closed).
      auto [ec] =
          co_await asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code)>(
              [this](auto handler) {
                std::lock_guard lock(mu_);
                acceptor_.async_wait(asio::socket_base::wait_read, std::move(handler));
              },
              kUseTuple);
      if (closed_.load() || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor) {
        co_return;
      }
      continue;
    }
    Socket socket(io.get_executor());
    boost::system::error_code ec;
    if (fd >= 0) {
      ec = AdoptSocket(socket, local_.protocol(), fd);
      if (ec) ::close(fd);
    } else {
      ec.assign(err, asio::error::get_system_category());
    }
    if (ec) {
      if (closed_.load() || ec == asio::error::bad_descriptor) co_return;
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
    std::shared_ptr<Connection> conn =
        SocketConnection<Protocol>::New(std::move(socket), peer, {.no_delay = no_delay_});
    if (wrap_) conn = wrap_(std::move(conn));
    handler_(std::move(conn));
    // A long run of waiting connections lets other work on this executor in between.
    if (++in_a_row == kAcceptsInARow) {
      in_a_row = 0;
      co_await asio::post(acceptor_.get_executor(), asio::use_awaitable);
    }
  }
}

template class AcceptLoop<asio::ip::tcp>;
template class AcceptLoop<asio::local::stream_protocol>;

}  // namespace norrix::transport::internet
