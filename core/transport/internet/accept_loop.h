#pragma once
// The accept task shared by the stream listeners: accepts connections until the listening socket
// is closed, wraps each (security layer, disguise) and hands it to the handler.
//
// An accept error other than the socket being closed (for example the process being out of file
// descriptors) is logged and retried after a pause that doubles from 5 ms up to 1 s, so that a
// lasting failure never spins the loop; a successful accept resets the pause.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/listener.h"

namespace norrix::transport::internet {

template <typename Protocol>
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop<Protocol>> {
 public:
  using Acceptor = typename Protocol::acceptor;
  // Turns an accepted connection into the one the handler gets. Does no I/O.
  using Wrap = std::function<std::shared_ptr<Connection>(std::shared_ptr<Connection>)>;

  static constexpr std::chrono::milliseconds kMinBackoff{5};
  static constexpr std::chrono::milliseconds kMaxBackoff{1000};
  // At most this many connections are taken in a row before the task lets other work run.
  static constexpr int kAcceptsInARow = 16;

  // `component` names the transport in the logged accept errors.
  AcceptLoop(Acceptor acceptor, Wrap wrap, ConnHandler handler, errors::Component component);

  // Starts the task on the acceptor's executor (its event loop). Accepted connections live on the
  // same loop.
  void Start();
  // Stops accepting and closes the socket before it returns, so the address is free again.
  // Idempotent; any thread.
  void Close();

  net::Destination Addr() const { return addr_; }
  typename Protocol::endpoint LocalEndpoint() const { return local_; }

 private:
  Awaitable<void> Run();

  // Guards the acceptor and the timer: every operation on them (starting a wait, closing) holds
  // it, so Close may come from any thread while the task runs.
  std::mutex mu_;
  Acceptor acceptor_;
  asio::steady_timer backoff_timer_;
  Wrap wrap_;
  ConnHandler handler_;
  errors::Component component_;
  std::atomic<bool> closed_{false};
  // The acceptor is non-blocking (set once, under mu_).
  bool accept_ready_ = false;
  // The listener has TCP_NODELAY set, so accepted sockets have it too.
  bool no_delay_ = false;
  typename Protocol::endpoint local_;
  net::Destination addr_;
};

// Starts an accept loop on each listening TCP socket (as a rule one per event loop, from
// ListenSystemOnEveryLoop) and hands them out as the transport's one Listener (Close, or dropping
// the listener, stops them all).
ListenerPtr StartAcceptLoop(std::vector<asio::ip::tcp::acceptor> acceptors,
                            AcceptLoop<asio::ip::tcp>::Wrap wrap, ConnHandler handler,
                            errors::Component component);

extern template class AcceptLoop<asio::ip::tcp>;
extern template class AcceptLoop<asio::local::stream_protocol>;

}  // namespace norrix::transport::internet
