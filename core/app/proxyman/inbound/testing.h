#pragma once
// Test helpers of the inbound handler layer: a fake inbound proxy that records the sessions it
// serves and echoes their bytes, its creators in the config-creator registry, and blocking
// loopback clients. For tests only.

#include <arpa/inet.h>
#include <google/protobuf/api.pb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/proxyman/config.h"
#include "core/common/common.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/common/signal/done/done.h"
#include "core/features/policy/policy.h"
#include "core/features/stats/stats.h"
#include "core/proxy/proxy.h"

namespace norrix::app::proxyman::inbound::testing {

// What the fake proxy saw of one session.
struct Seen {
  net::Network network = net::Network::Unknown;
  session::ID id = 0;
  std::shared_ptr<session::Inbound> inbound;
  std::shared_ptr<session::Outbound> outbound;
  std::optional<SniffingConfig> sniffing;
  net::Destination local;
  net::Destination remote;
  // Expires once the worker has finished with the session.
  std::weak_ptr<transport::internet::Connection> conn;
  // The error of a byte-stream Read, tried once on UDP sessions.
  std::string udp_read_error;
  // Whether the context names the connection's executor as the session's loop.
  bool loop_named = false;
};

// Echoes every session: TCP bytes back as they come, UDP datagrams back one by one, until the
// client's side ends; then returns `result`. A first message "dispatch" is answered with the
// text of what the dispatcher gave instead.
class FakeInbound final : public proxy::Inbound, public common::Closable {
 public:
  explicit FakeInbound(std::vector<net::Network> networks, Error result = {},
                       Error close_result = {})
      : networks_(std::move(networks)), result_(result), close_result_(close_result) {}

  std::vector<net::Network> Network() const override { return networks_; }

  Awaitable<Error> Process(session::Context ctx, net::Network network,
                           std::shared_ptr<transport::internet::Connection> conn,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher) override {
    Seen seen;
    seen.network = network;
    seen.id = session::IDFromContext(ctx);
    seen.inbound = session::InboundFromContext(ctx);
    seen.outbound = session::OutboundFromContext(ctx);
    if (const SniffingConfig* sc = SniffingConfigFromContext(ctx)) seen.sniffing = *sc;
    seen.local = conn->LocalAddr();
    seen.remote = conn->RemoteAddr();
    seen.conn = conn;
    const Executor* loop = session::ExecutorFromContext(ctx);
    seen.loop_named = loop != nullptr && *loop == conn->GetExecutor();
    if (network == net::Network::UDP) {
      uint8_t b[4];
      buf::IoResult r = co_await conn->Read(b);
      seen.udp_read_error = r.err ? r.err.String() : "";
    }
    Record(std::move(seen));
    for (;;) {
      Result<buf::MultiBuffer> mb = co_await conn->ReadMultiBuffer();
      if (!mb) break;
      for (buf::Buffer& b : *mb) {
        std::string text = b.String();
        if (text == "dispatch") {
          auto link =
              dispatcher->Dispatch(ctx, net::TCPDestination(net::DomainAddress("x"), net::Port(1)));
          text = link ? "dispatched" : link.error().String();
        }
        buf::IoResult w =
            co_await conn->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        if (w.err) break;
      }
    }
    if (hold_end) co_await hold_end->Wait();
    {
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    }
    co_return result_;
  }

  Error Close() override {
    closes.fetch_add(1);
    return close_result_;
  }

  // Waits until `n` sessions were seen; false after ten seconds.
  bool WaitSessions(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }
  // Waits until `n` sessions have returned from Process; false after ten seconds.
  bool WaitEnded(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= n; });
  }
  std::vector<Seen> Sessions() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::atomic<int> closes{0};
  // When set, sessions wait for it to close before they return.
  std::shared_ptr<signal::done::Instance> hold_end;

 private:
  void Record(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }

  const std::vector<net::Network> networks_;
  const Error result_;
  const Error close_result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  size_t ended_ = 0;
};

// Proxies that tests hand to handlers by name. Stand-in configuration messages, types no component
// registers (the library's API description messages): a Method's name picks an entry of this
// table, or "new:tcp", "new:udp", "new:tcp+udp" and "new:none" make a fresh FakeInbound (counted in
// `made`); a Mixin makes an object that is no inbound proxy; an Option fails to create.
struct Proxies {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakeInbound>> named;
  std::vector<std::shared_ptr<FakeInbound>> made;

  static Proxies& Get() {
    static Proxies p;
    return p;
  }
  void Put(const std::string& name, std::shared_ptr<FakeInbound> proxy) {
    std::lock_guard lock(mu);
    named[name] = std::move(proxy);
  }
};

inline std::vector<net::Network> ParseNetworks(const std::string& text) {
  std::vector<net::Network> out;
  if (text.find("tcp") != std::string::npos) out.push_back(net::Network::TCP);
  if (text.find("udp") != std::string::npos) out.push_back(net::Network::UDP);
  return out;
}

inline void RegisterFakeProxies() {
  static std::once_flag once;
  std::call_once(once, [] {
    using google::protobuf::Method;
    using google::protobuf::Mixin;
    using google::protobuf::Option;
    common::Must(common::RegisterConfig<Method>(
        [](const session::Context&, const Method& v) -> Result<std::shared_ptr<common::Object>> {
          Proxies& p = Proxies::Get();
          std::lock_guard lock(p.mu);
          if (v.name().starts_with("new:")) {
            auto proxy = std::make_shared<FakeInbound>(ParseNetworks(v.name().substr(4)));
            p.made.push_back(proxy);
            return proxy;
          }
          auto it = p.named.find(v.name());
          if (it == p.named.end()) return std::unexpected(errors::New("no proxy ", v.name()));
          return std::shared_ptr<common::Object>(it->second);
        }));
    common::Must(common::RegisterConfig<Mixin>(
        [](const session::Context&, const Mixin&) -> Result<std::shared_ptr<common::Object>> {
          return std::make_shared<common::Object>();
        }));
    common::Must(common::RegisterConfig<Option>(
        [](const session::Context&, const Option&) -> Result<std::shared_ptr<common::Object>> {
          return std::unexpected(errors::New("cannot create"));
        }));
  });
}

class Counter final : public features::stats::Counter {
 public:
  int64_t Value() const override { return v_.load(); }
  int64_t Set(int64_t v) override { return v_.exchange(v); }
  int64_t Add(int64_t d) override { return v_.fetch_add(d) + d; }

 private:
  std::atomic<int64_t> v_{0};
};

// A statistics manager that keeps every counter asked for.
class Stats final : public features::stats::Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::stats::ManagerType(); }
  Result<std::shared_ptr<features::stats::Counter>> RegisterCounter(
      std::string_view name) override {
    std::lock_guard lock(mu_);
    auto c = std::make_shared<Counter>();
    counters_[std::string(name)] = c;
    return c;
  }
  std::shared_ptr<features::stats::Counter> GetCounter(std::string_view name) const override {
    std::lock_guard lock(mu_);
    auto it = counters_.find(std::string(name));
    return it == counters_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<features::stats::Counter>> counters_;
};

// The default policy with the inbound counters switched on.
class CountingPolicy final : public features::policy::Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::policy::ManagerType(); }
  features::policy::Session ForLevel(uint32_t) const override {
    return features::policy::SessionDefault();
  }
  features::policy::System ForSystem() const override {
    features::policy::System s;
    s.stats.inbound_uplink = true;
    s.stats.inbound_downlink = true;
    return s;
  }
};

// Whether `pred` holds within two seconds; for values that change on another thread right after
// the event a test can see (a counter bumped after the datagram it counts went out).
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A blocking loopback socket with a receive time-out, so a test never hangs on it.
class Socket {
 public:
  explicit Socket(int type) : fd_(::socket(AF_INET, type, 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  bool Connect(uint16_t port) {
    sockaddr_in a = Loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  bool SendTo(const std::string& s, uint16_t port) {
    sockaddr_in a = Loopback(port);
    return ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(s.size());
  }
  // One receive: the bytes, "" at the end of the stream, "<timeout>" or "<error>".
  std::string Recv() {
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof(b), 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : "<error>";
    return std::string(b, static_cast<size_t>(n));
  }
  // Receives until `n` bytes arrived (or the stream ended or timed out).
  std::string RecvN(size_t n) {
    std::string out;
    while (out.size() < n) {
      std::string part = Recv();
      if (part.empty() || part[0] == '<') return out + part;
      out += part;
    }
    return out;
  }
  // Whether connecting to the port is refused (nothing listens there).
  static bool Refused(uint16_t port) {
    Socket s(SOCK_STREAM);
    return !s.Connect(port);
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
};

}  // namespace norrix::app::proxyman::inbound::testing
