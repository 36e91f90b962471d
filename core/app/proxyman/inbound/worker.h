#pragma once
// Inbound workers: one listening socket of an inbound handler (one port, one network, one proxy
// instance). The TCP worker accepts stream connections through the handler's transport and serves
// each in a task of its own; the UDP worker receives datagrams through a UDP hub, groups them into
// sessions by source and original destination, and serves each session through a
// pseudo-connection. Both build the session context and call Process of the proxy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/app/proxyman/config.h"
#include "core/common/buf/buffer.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/net/port.h"
#include "core/features/routing/dispatcher.h"
#include "core/features/stats/stats.h"
#include "core/proxy/proxy.h"
#include "core/transport/internet/config.h"
#include "core/transport/internet/listener.h"

namespace norrix::task {
class Periodic;
}
namespace norrix::transport::internet::udp {
class Hub;
}

namespace norrix::app::proxyman::inbound {

// A worker as its handler sees it.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  // The configured listening port.
  virtual net::Port Port() const = 0;
  virtual std::shared_ptr<proxy::Inbound> Proxy() const = 0;
  // Where the worker listens once started (the actual port when the configured one is 0); the
  // invalid destination before Start.
  virtual net::Destination Addr() const = 0;
};

// What every worker of a handler shares.
struct WorkerSettings {
  std::string tag;
  net::Address address;
  net::Port port;
  std::shared_ptr<proxy::Inbound> proxy;
  transport::internet::StreamSettings stream;
  // The handler's dispatcher, handed to Process.
  std::shared_ptr<features::routing::Dispatcher> dispatcher;
  // The handler's inbound traffic counters; either may be null.
  std::shared_ptr<features::stats::Counter> uplink_counter;
  std::shared_ptr<features::stats::Counter> downlink_counter;
};

class TcpWorker final : public Worker {
 public:
  TcpWorker(WorkerSettings settings, bool recv_orig_dest,
            std::shared_ptr<const SniffingConfig> sniffing);
  ~TcpWorker() override;

  // Opens the listener; "failed to listen TCP on <port>" (Warning) with the cause on failure.
  Error Start() override;
  // Closes the listener, then the proxy; joined failures as "failed to close all resources".
  // Connections already accepted are not touched: they end with their sessions.
  Error Close() override;
  net::Port Port() const override;
  std::shared_ptr<proxy::Inbound> Proxy() const override;
  net::Destination Addr() const override;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;
  mutable std::mutex mu_;
  transport::internet::ListenerPtr hub_;
};

class UdpConn;
class UdpSession;

// The key of a UDP session: the datagram's source and its original destination (the invalid
// destination when none was received).
struct ConnID {
  net::Destination src;
  net::Destination dest;
  friend bool operator==(const ConnID&, const ConnID&) = default;
};

struct ConnIDHash {
  size_t operator()(const ConnID& id) const noexcept {
    return std::hash<net::Destination>()(id.src) * 31 ^ std::hash<net::Destination>()(id.dest);
  }
};

class UdpWorker final : public Worker, public std::enable_shared_from_this<UdpWorker> {
 public:
  // Whole seconds since 1970; the clock of session activity.
  using Clock = std::function<int64_t()>;

  struct Timing {
    // How often idle sessions are looked for while any exists.
    std::chrono::steady_clock::duration check_interval = std::chrono::seconds(16);
    // A session idle for more than this many whole seconds is closed by the next pass.
    int64_t idle_seconds = 8;
    // Null: the system clock.
    Clock clock;
  };

  explicit UdpWorker(WorkerSettings settings) : UdpWorker(std::move(settings), Timing{}) {}
  UdpWorker(WorkerSettings settings, Timing timing);
  ~UdpWorker() override;

  // Opens the hub (its error is returned unchanged) and starts the packet task.
  Error Start() override;
  // Closes the hub, the clean-up and the proxy; joined failures as "failed to close all
  // resources". Running sessions are ended (their proxies read the end of the stream).
  Error Close() override;
  net::Port Port() const override;
  std::shared_ptr<proxy::Inbound> Proxy() const override;
  net::Destination Addr() const override;

  // One clean-up pass: closes the sessions idle for too long; with no session left it fails with
  // "no more connections. stopping..." and the clean-up stops until the next new session. Run by
  // the worker's periodic clean-up; public so that tests can drive it.
  Error Cleanup();
  // Whether the periodic clean-up is running.
  bool CleanupRunning() const;
  // The number of sessions in the table.
  size_t ActiveSessions() const;

 private:
  Awaitable<void> ReceiveLoop(std::shared_ptr<transport::internet::udp::Hub> hub);
  Awaitable<void> HandleDatagram(std::shared_ptr<transport::internet::udp::Hub> hub,
                                 buf::Buffer content, net::Destination source,
                                 net::Destination original);
  Awaitable<void> Serve(ConnID key, std::shared_ptr<UdpConn> conn);
  // Takes an ended session's flow out of the table (unless a newer one has its key already).
  void Forget(const ConnID& key, const std::shared_ptr<UdpConn>& conn);
  friend class UdpSession;
  int64_t Now() const;
  Clock SessionClock() const;

  const WorkerSettings settings_;
  const Timing timing_;

  // Guards everything below.
  mutable std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<transport::internet::udp::Hub> hub_;
  // The listening address of the hub (the configured address, the bound port).
  net::Destination local_;
  std::shared_ptr<task::Periodic> checker_;
  std::unordered_map<ConnID, std::shared_ptr<UdpConn>, ConnIDHash> active_;
};

}  // namespace norrix::app::proxyman::inbound
