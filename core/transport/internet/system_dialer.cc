#include "core/transport/internet/system_dialer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/session/session.h"
#include "core/transport/internet/sockopt.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/internet/system_listener.h"

namespace norrix::transport::internet {

namespace {

constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
constexpr SocketFacts kDialled{.just_dialled = true};

// "[1 2 3 4]": bytes in their default text form.
std::string ByteList(const std::string& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return out + "]";
}

// One dial in progress. Every step runs on `loop`; the dialling coroutine waits on `waiter`,
// which the job cancels once it has an answer. A dial that gives up (cancelled context, timeout)
// marks the job abandoned and returns at once; the job then stops its attempts and closes
// whatever they still produce.
// The outbound socket options and, for UDP, the configured source address, applied before the
// connect; failures are only logged.
void PrepareSocket(bool tcp, bool v6, int fd, const SocketConfig& sockopt, session::ID sid) {
  if (Error e = ApplyOutboundSocketOptions(NetworkName(tcp, v6), fd, sockopt)) {
    errors::WriteToLog(newError("failed to apply socket options").Base(e), sid);
  }
  if (!tcp && !sockopt.bind_address().empty() && sockopt.bind_port() != 0) {
    const std::string& ip = sockopt.bind_address();
    if (Error e = BindAddr(fd, {reinterpret_cast<const uint8_t*>(ip.data()), ip.size()},
                           sockopt.bind_port())) {
      errors::WriteToLog(newError("failed to bind source address to ", ByteList(ip)).Base(e), sid);
    }
  }
}

template <typename Protocol>
struct DialJob : std::enable_shared_from_this<DialJob<Protocol>> {
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;
  static constexpr bool kTCP = std::is_same_v<Protocol, asio::ip::tcp>;

  // One serial run over the addresses of one family.
  struct Attempt {
    explicit Attempt(const Executor& ex) : socket(ex), delay(ex) {}
    Socket socket;
    asio::steady_timer delay;
    bool stopped = false;
  };

  DialJob(Executor loop, session::Context waiter, session::ID sid, net::Address source,
          net::Destination dest, std::shared_ptr<const SocketConfig> sockopt)
      : loop(std::move(loop)),
        waiter(std::move(waiter)),
        sid(sid),
        source(std::move(source)),
        dest(std::move(dest)),
        sockopt(std::move(sockopt)) {}

  Executor loop;
  session::Context waiter;
  session::ID sid;
  net::Address source;
  net::Destination dest;
  std::shared_ptr<const SocketConfig> sockopt;
  std::vector<std::shared_ptr<Attempt>> attempts;  // on the loop only

  std::mutex mu;  // guards the fields below
  bool finished = false;
  bool abandoned = false;
  int running = 0;
  std::optional<Socket> winner;
  Error err;

  std::string Prefix() const {
    return std::string("dial ") + (kTCP ? "tcp" : "udp") + " " + dest.NetAddr() + ": ";
  }

  void Finish(Error e) {
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      err = std::move(e);
    }
    waiter.Cancel();
  }

  bool Over() {
    std::lock_guard lock(mu);
    return finished || abandoned;
  }

  // On the loop: ends every attempt.
  void StopAll() {
    for (auto& a : attempts) {
      a->stopped = true;
      a->delay.cancel();
      boost::system::error_code ec;
      a->socket.close(ec);
    }
  }

  Awaitable<void> Run() {
    std::vector<Endpoint> eps;
    if (net::IsIP(dest.address.Family())) {
      eps.emplace_back(*ToAsioAddress(dest.address), dest.port.Value());
    } else {
      typename Protocol::resolver resolver(loop);
      auto [ec, results] = co_await resolver.async_resolve(
          dest.address.Domain(), dest.port.String(), asio::ip::resolver_base::flags(), kUseTuple);
      if (ec) {
        Finish(
            Error::Foreign(Prefix() + "lookup " + dest.address.Domain() + ": " + ec.message(), ec));
        co_return;
      }
      for (const auto& r : results) eps.push_back(r.endpoint());
    }
    // A source address limits the dial to its own family.
    bool bind_source = BindsSource();
    if (bind_source) {
      bool v6 = source.IP().size() == 16;
      std::erase_if(eps, [v6](const Endpoint& ep) { return ep.address().is_v6() != v6; });
    }
    if (eps.empty()) {
      Finish(Error::Foreign(Prefix() + "no suitable address found"));
      co_return;
    }
    std::vector<Endpoint> primary, fallback;
    for (const Endpoint& ep : eps) {
      bool same = ep.address().is_v6() == eps.front().address().is_v6();
      (same || !kTCP ? primary : fallback).push_back(ep);
    }
    auto self = this->shared_from_this();
    auto first = std::make_shared<Attempt>(loop);
    attempts.push_back(first);
    std::shared_ptr<Attempt> second;
    if (!fallback.empty()) {
      second = std::make_shared<Attempt>(loop);
      attempts.push_back(second);
    }
    {
      std::lock_guard lock(mu);
      running = second ? 2 : 1;
    }
    asio::co_spawn(
        loop,
        [self, first, second, primary = std::move(primary), bind_source]() -> Awaitable<void> {
          Error e = co_await self->Serial(first, primary, bind_source);
          // The first family failed: the other one need not wait any longer.
          if (second && !second->stopped) second->delay.cancel();
          self->Lose(std::move(e), true);
        },
        asio::detached);
    if (second) {
      second->delay.expires_after(kFallbackDelay);
      asio::co_spawn(
          loop,
          [self, second, fallback = std::move(fallback), bind_source]() -> Awaitable<void> {
            co_await second->delay.async_wait(kUseTuple);
            Error e;
            if (!second->stopped) e = co_await self->Serial(second, fallback, bind_source);
            self->Lose(std::move(e), false);
          },
          asio::detached);
    }
  }

  // A source is bound unless it is missing or the IPv4 any-address.
  bool BindsSource() const {
    return source && net::IsIP(source.Family()) && source != net::AnyIP();
  }

  // Tries the endpoints in order; returns on the first connection (handed to Win) or with the
  // last error.
  Awaitable<Error> Serial(std::shared_ptr<Attempt> a, std::vector<Endpoint> eps, bool bind_source) {
    Error last;
    for (const Endpoint& ep : eps) {
      if (a->stopped || Over()) co_return last;
      boost::system::error_code ec;
      a->socket.close(ec);
      a->socket.open(ep.protocol(), ec);
      if (ec) {
        last = Error::Foreign(Prefix() + "socket: " + ec.message(), ec);
        continue;
      }
      int fd = a->socket.native_handle();
      if (sockopt) PrepareSocket(kTCP, ep.address().is_v6(), fd, *sockopt, sid);
      if (bind_source) {
        a->socket.bind(Endpoint(*ToAsioAddress(source), 0), ec);
        if (ec) {
          last = Error::Foreign(Prefix() + "bind: " + ec.message(), ec);
          continue;
        }
      }
      auto [cec] = co_await a->socket.async_connect(ep, kUseTuple);
      if (!cec) {
        Win(std::move(a->socket));
        a->socket = Socket(loop);
        co_return Error();
      }
      last = Error::Foreign(Prefix() + "connect: " + cec.message(), cec);
    }
    co_return last;
  }

  void Win(Socket s) {
    bool take;
    {
      std::lock_guard lock(mu);
      take = !finished && !abandoned;
      if (take) {
        winner.emplace(std::move(s));
        finished = true;
      }
    }
    if (!take) {
      boost::system::error_code ec;
      s.close(ec);
      return;
    }
    StopAll();
    waiter.Cancel();
  }

  // One serial run ended without a connection (or after Win). The first family's error is the
  // one reported when both fail.
  void Lose(Error e, bool primary) {
    bool done = false;
    {
      std::lock_guard lock(mu);
      if (e && (primary || !err)) err = e;
      done = --running == 0 && !finished;
      if (done) finished = true;
    }
    if (done) waiter.Cancel();
  }
};

// The outcome of a connect that has ended: none for a connection, else the socket's error.
boost::system::error_code ConnectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return boost::system::error_code(err, asio::error::get_system_category());
}

// Starts connecting the non-blocking socket `fd` and looks, without waiting, whether the connect
// has ended: its outcome then, none while it is still under way.
template <typename Endpoint>
std::optional<boost::system::error_code> ConnectAtOnce(int fd, const Endpoint& ep) {
  int rc;
  do {
    rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return boost::system::error_code();
  if (errno != EINPROGRESS && errno != EAGAIN) {
    return boost::system::error_code(errno, asio::error::get_system_category());
  }
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return std::nullopt;
  // Writable and nothing wrong: connected, and the socket need not be asked.
  if ((p.revents & (POLLERR | POLLHUP)) == 0 && (p.revents & POLLOUT) != 0) {
    return boost::system::error_code();
  }
  return ConnectResult(fd);
}

// What cuts a direct dial short: its deadline or its context. Both post to the dialling
// coroutine's executor, so the cut and the end of the connect never run at once.
// The mutex makes the cut safe when the context is cancelled from another thread.
struct DirectCut {
  std::mutex mu;
  asio::cancellation_signal cancel;
  bool done = false;  // cut, or the connect has ended: nothing to cut any more
  bool cut = false;
  bool timed_out = false;

  void Cut(bool timeout) {
    std::lock_guard lock(mu);
    if (done) return;
    done = cut = true;
    timed_out = timeout;
    cancel.emit(asio::cancellation_type::total);
  }
  // After the connect: whether it was cut short; no cut happens from here on.
  bool End() {
    std::lock_guard lock(mu);
    done = true;
    cancel.slot().clear();
    return cut;
  }
};

// A dial to one address: no name to resolve and no second family to race, so the socket is made
// on the caller's executor, where the connection will be used, and connected there. Errors read as
// those of the general dial.
template <typename Protocol>
Awaitable<Result<ConnectionPtr>> DialDirect(session::Context ctx, net::Address source,
                                            net::Destination dest,
                                            std::shared_ptr<const SocketConfig> sockopt,
                                            std::chrono::milliseconds timeout) {
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;
  constexpr bool kTCP = std::is_same_v<Protocol, asio::ip::tcp>;
  const auto prefix = [&] {
    return std::string("dial ") + (kTCP ? "tcp" : "udp") + " " + dest.NetAddr() + ": ";
  };
  if (ctx.Done()) co_return std::unexpected(ctx.Err());
  const Endpoint ep(*ToAsioAddress(dest.address), dest.port.Value());
  // A source is bound unless it is missing or the IPv4 any-address; it limits the dial to its
  // own family.
  const bool bind_source = source && net::IsIP(source.Family()) && source != net::AnyIP();
  if (bind_source && (source.IP().size() == 16) != ep.address().is_v6()) {
    co_return std::unexpected(Error::Foreign(prefix() + "no suitable address found"));
  }

  const Executor ex = co_await asio::this_coro::executor;
  Socket socket(ex);
  boost::system::error_code ec;
  {
    // Made non-blocking by the call that makes it: the connect and the connection need no
    // second system call for that.
    const auto protocol = ep.protocol();
    const int made = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              protocol.protocol());
    if (made < 0) {
      ec.assign(errno, asio::error::get_system_category());
    } else if ((ec = AdoptSocket(socket, protocol, made))) {
      ::close(made);
    }
  }
  if (ec) co_return std::unexpected(Error::Foreign(prefix() + "socket: " + ec.message(), ec));
  const int fd = socket.native_handle();
  if (sockopt) PrepareSocket(kTCP, ep.address().is_v6(), fd, *sockopt, session::IDFromContext(ctx));
  if (bind_source) {
    socket.bind(Endpoint(*ToAsioAddress(source), 0), ec);
    if (ec) co_return std::unexpected(Error::Foreign(prefix() + "bind: " + ec.message(), ec));
  }

  // Often (always on loopback) the handshake is over when connect returns: the socket is then
  // used at once, without a poller registration, a deadline or a wake-up of another thread.
  if (std::optional<boost::system::error_code> now = ConnectAtOnce(fd, ep)) {
    if (*now)
      co_return std::unexpected(Error::Foreign(prefix() + "connect: " + now->message(), *now));
    co_return ConnectionPtr(SocketConnection<Protocol>::New(std::move(socket), ep, kDialled));
  }

  auto cut = std::make_shared<DirectCut>();
  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([cut](const boost::system::error_code& e) {
    if (!e) cut->Cut(true);
  });
  session::CancelRegistration on_cancel =
      ctx.OnCancel([cut, ex] { asio::post(ex, [cut] { cut->Cut(false); }); });
  auto [wec] = co_await socket.async_wait(
      asio::socket_base::wait_write, asio::bind_cancellation_slot(cut->cancel.slot(), kUseTuple));
  const bool cut_short = cut->End();
  deadline.cancel();
  on_cancel.Reset();
  boost::system::error_code cec = wec ? wec : ConnectResult(fd);
  if (cec) {
    if (cut_short && ctx.Done()) co_return std::unexpected(ctx.Err());
    if (cut_short && cut->timed_out) {
      co_return std::unexpected(Error::Foreign(prefix() + "i/o timeout"));
    }
    co_return std::unexpected(Error::Foreign(prefix() + "connect: " + cec.message(), cec));
  }
  co_return ConnectionPtr(SocketConnection<Protocol>::New(std::move(socket), ep, kDialled));
}

template <typename Protocol>
Awaitable<Result<ConnectionPtr>> DialWith(session::Context ctx, net::Address source,
                                          net::Destination dest,
                                          std::shared_ptr<const SocketConfig> sockopt,
                                          std::chrono::milliseconds timeout) {
  using Job = DialJob<Protocol>;
  Executor ex = co_await asio::this_coro::executor;
  session::Context waiter = ctx.WithCancel();
  auto job = std::make_shared<Job>(ex, waiter, session::IDFromContext(ctx), std::move(source),
                                   std::move(dest), std::move(sockopt));
  asio::co_spawn(job->loop, [job]() -> Awaitable<void> { co_await job->Run(); }, asio::detached);
  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([waiter](const boost::system::error_code& ec) {
    if (!ec) waiter.Cancel();
  });
  co_await waiter.Wait();
  deadline.cancel();

  std::optional<typename Job::Socket> won;
  Error err;
  {
    std::lock_guard lock(job->mu);
    if (!job->finished) {
      job->abandoned = true;
    } else if (job->winner) {
      won = std::move(job->winner);
      job->winner.reset();
    } else {
      err = job->err;
    }
  }
  if (!won && !err) {
    asio::post(job->loop, [job] { job->StopAll(); });
    if (ctx.Done()) co_return std::unexpected(ctx.Err());
    co_return std::unexpected(Error::Foreign(job->Prefix() + "i/o timeout"));
  }
  if (err) co_return std::unexpected(err);
  // Move the descriptor onto the caller's executor, where the connection will be used.
  boost::system::error_code ec;
  auto protocol = won->local_endpoint(ec).protocol();
  int fd = won->release(ec);
  if (ec) co_return std::unexpected(Error::Foreign(job->Prefix() + ec.message(), ec));
  typename Job::Socket s(ex);
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(Error::Foreign(job->Prefix() + ec.message(), ec));
  }
  co_return ConnectionPtr(SocketConnection<Protocol>::New(std::move(s), std::nullopt, kDialled));
}

Awaitable<Result<ConnectionPtr>> Failed(Error err) { co_return std::unexpected(std::move(err)); }

}  // namespace

Awaitable<Result<ConnectionPtr>> DefaultSystemDialer::Dial(
    session::Context ctx, net::Address source, net::Destination dest,
    std::shared_ptr<const SocketConfig> sockopt) {
  // An address needs neither the resolver nor a race of families: it is dialled directly.
  const bool direct = net::IsIP(dest.address.Family());
  if (dest.network == net::Network::TCP) {
    return direct ? DialDirect<asio::ip::tcp>(std::move(ctx), std::move(source), std::move(dest),
                                              std::move(sockopt), timeout_)
                  : DialWith<asio::ip::tcp>(std::move(ctx), std::move(source), std::move(dest),
                                            std::move(sockopt), timeout_);
  }
  if (dest.network == net::Network::UDP) {
    return direct ? DialDirect<asio::ip::udp>(std::move(ctx), std::move(source), std::move(dest),
                                              std::move(sockopt), timeout_)
                  : DialWith<asio::ip::udp>(std::move(ctx), std::move(source), std::move(dest),
                                            std::move(sockopt), timeout_);
  }
  return Failed(Error::Foreign("dial unknown: unknown network unknown"));
}

SystemDialer& EffectiveSystemDialer() {
  static auto* d = new DefaultSystemDialer();
  return *d;
}

Awaitable<Result<ConnectionPtr>> DialSystem(session::Context ctx, net::Destination dest,
                                            std::shared_ptr<const SocketConfig> sockopt) {
  net::Address source;
  if (auto ob = session::OutboundFromContext(ctx)) source = ob->gateway;
  co_return co_await EffectiveSystemDialer().Dial(std::move(ctx), std::move(source),
                                                  std::move(dest), std::move(sockopt));
}

}  // namespace norrix::transport::internet
