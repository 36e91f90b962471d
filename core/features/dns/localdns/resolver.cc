/*
 * Drives a c-ares channel from an Asio strand. Lookup posts the request to the strand, StartLookup
 * hands it to c-ares, and OnAddrInfo sends the outcome back to the caller's executor. In between,
 * c-ares reports its sockets through OnSockState, Arm waits for their readiness, and Process feeds
 * it back to the channel; a single timer covers the time-outs. The channel, the watches and the
 * timer are used on the strand, or in the constructor and destructor. Each pending query owns a
 * reference to the resolver, while socket and timer handlers hold weak ones.
 */
#include "core/features/dns/localdns/resolver.h"

#include <netinet/in.h>
#include <poll.h>

#include <boost/asio/bind_executor.hpp>
#include <chrono>
#include <cstring>
#include <mutex>

namespace norrix::features::dns::localdns::internal {
namespace {

void LibraryInit() {
  // ares_library_init is not thread-safe, and resolvers may be built on several threads.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::vector<net::Address> Addresses(const ares_addrinfo* res) {
  std::vector<net::Address> out;
  // A null result gives an empty list. The nodes are taken in c-ares's order, and other families
  // are skipped.
  for (const ares_addrinfo_node* n = res ? res->nodes : nullptr; n != nullptr; n = n->ai_next) {
    if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
      sockaddr_in sin;
      // Copied out instead of casting the generic sockaddr pointer, which avoids alignment and
      // aliasing trouble.
      std::memcpy(&sin, n->ai_addr, sizeof sin);
      uint8_t b[4];
      std::memcpy(b, &sin.sin_addr, sizeof b);
      out.push_back(net::IPAddress(b));
    } else if (n->ai_family == AF_INET6 && n->ai_addr != nullptr) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, n->ai_addr, sizeof sin6);
      uint8_t b[16];
      std::memcpy(b, &sin6.sin6_addr, sizeof b);
      out.push_back(net::IPAddress(b));
    }
  }
  return out;
}

}  // namespace

Resolver::Resolver(Executor ex, const Options& options)
    : strand_(asio::make_strand(ex)), timer_(strand_), hosts_from_env_(options.hosts_from_env) {
  LibraryInit();
  ares_options opts;
  std::memset(&opts, 0, sizeof opts);
  int mask = ARES_OPT_SOCK_STATE_CB;
  opts.sock_state_cb = &Resolver::OnSockState;
  // A raw pointer is enough: the destructor destroys the channel before the object is gone.
  opts.sock_state_cb_data = this;
  // A local copy, because the options field takes a non-const char*.
  std::string resolv_conf = options.resolv_conf;
  if (!resolv_conf.empty()) {
    opts.resolvconf_path = resolv_conf.data();
    mask |= ARES_OPT_RESOLVCONF;
  }
  if (options.timeout.count() > 0) {
    opts.timeout = static_cast<int>(options.timeout.count());
    mask |= ARES_OPT_TIMEOUTMS;
  }
  int status = ares_init_options(&channel_, &opts, mask);
  if (status != ARES_SUCCESS) {
    // Null tells the destructor that there is no channel to destroy.
    channel_ = nullptr;
    init_error_ = Error::Foreign(ares_strerror(status));
    return;
  }
  if (!options.servers.empty()) {
    status = ares_set_servers_ports_csv(channel_, options.servers.c_str());
    // The channel stays allocated for the destructor, but StartLookup refuses to use it once the
    // error is set.
    if (status != ARES_SUCCESS) init_error_ = Error::Foreign(ares_strerror(status));
  }
}

Resolver::~Resolver() {
  // No query is pending (each holds a reference), so destroying the channel only closes its
  // sockets; OnSockState lets go of their descriptors without arming anything.
  destroying_ = true;
  if (channel_ != nullptr) ares_destroy(channel_);
  for (auto& [fd, w] : watches_) {
    w->closed = true;
    w->sd.release();
  }
}

Awaitable<Result<std::vector<net::Address>>> Resolver::Lookup(std::string name) {
  auto [err, addrs] = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                    void(Error, std::vector<net::Address>)>(
      [self = shared_from_this(), name = std::move(name)](auto handler) mutable {
        // Read before the handler is moved from, so that Complete can resume the caller where it
        // was running.
        Executor ex = asio::get_associated_executor(handler);
        Waiter w{std::move(ex), Handler(std::move(handler))};
        asio::post(self->strand_, [self, name = std::move(name), w = std::move(w)]() mutable {
          self->StartLookup(std::move(name), std::move(w));
        });
      },
      asio::use_awaitable);
  if (err) co_return std::unexpected(err);
  co_return std::move(addrs);
}

void Resolver::StartLookup(std::string name, Waiter waiter) {
  // A resolver that failed to initialise still answers: each lookup ends with the stored error.
  if (init_error_) {
    Complete(std::move(waiter), init_error_, {});
    return;
  }
  // c-ares takes a C string: a name with an embedded NUL would silently be cut short and another
  // name looked up.
  if (name.find('\0') != std::string::npos) {
    Complete(std::move(waiter), Error::Foreign("invalid domain name"), {});
    return;
  }
  ares_addrinfo_hints hints;
  std::memset(&hints, 0, sizeof hints);
  // Both families are requested in one query; callers that want one filter the result.
  hints.ai_family = AF_UNSPEC;
  if (hosts_from_env_) hints.ai_flags |= ARES_AI_ENVHOSTS;
  // Ownership passes through the C callback argument; OnAddrInfo takes it back and frees it. Until
  // then the query keeps the resolver alive.
  auto* q = new Query{shared_from_this(), std::move(waiter)};
  // May call OnAddrInfo before it returns, for example for an IP literal, so q must not be used
  // afterwards.
  ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &Resolver::OnAddrInfo, q);
  // The new query may have an earlier time-out than the one the timer is set for.
  ResetTimer();
}

void Resolver::OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  // c-ares calls back once per query, so taking ownership here frees it exactly once.
  std::unique_ptr<Query> q(static_cast<Query*>(arg));
  Error err;
  std::vector<net::Address> addrs;
  if (status == ARES_SUCCESS) {
    addrs = Addresses(res);
  } else {
    err = Error::Foreign(ares_strerror(status));
  }
  // The addresses were copied into addrs above, so the c-ares list can go.
  if (res != nullptr) ares_freeaddrinfo(res);
  Complete(std::move(q->waiter), std::move(err), std::move(addrs));
  // This runs inside a channel call; the last reference to the resolver must not go here, where
  // its destructor would destroy the channel under c-ares's feet.
  Resolver* self = q->self.get();
  asio::post(self->strand_, [keep = std::move(q->self)] {});
}

void Resolver::Complete(Waiter waiter, Error err, std::vector<net::Address> addrs) {
  // Resume the waiting coroutine on its own executor, never on the resolver's strand.
  Executor ex = std::move(waiter.ex);
  asio::post(
      ex, [h = std::move(waiter.handler), err = std::move(err),
           addrs = std::move(addrs)]() mutable { std::move(h)(std::move(err), std::move(addrs)); });
}

void Resolver::OnSockState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<Resolver*>(data);
  auto it = self->watches_.find(fd);
  if (!readable && !writable) {
    if (it != self->watches_.end()) {
      // The channel closes the socket itself right after this call.
      it->second->closed = true;
      // Gives up the descriptor without closing it and cancels its waits; otherwise it would be
      // closed twice, here and by c-ares.
      it->second->sd.release();
      self->watches_.erase(it);
    }
    return;
  }
  std::shared_ptr<Watch> w;
  if (it != self->watches_.end()) {
    w = it->second;
  } else {
    w = std::make_shared<Watch>(self->strand_);
    w->fd = fd;
    boost::system::error_code ec;
    w->sd.assign(fd, ec);
    if (ec) return;  // unwatchable: the channel's time-out ends the query
    self->watches_.emplace(fd, w);
  }
  // c-ares states its full interest on each call, so both flags are overwritten. A wait already
  // queued stays, and Process checks the flags again.
  w->want_read = readable != 0;
  w->want_write = writable != 0;
  if (!self->destroying_) self->Arm(w);
}

void Resolver::Arm(const std::shared_ptr<Watch>& w) {
  auto weak = weak_from_this();
  // The reading and writing flags allow one queued wait per direction, however often Arm runs. The
  // handler holds the watch itself, so it outlives its removal from watches_, but only a weak
  // reference to the resolver.
  if (w->want_read && !w->reading) {
    w->reading = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                     asio::bind_executor(strand_, [weak, w](boost::system::error_code ec) {
                       w->reading = false;
                       auto self = weak.lock();
                       if (!self || w->closed || ec == asio::error::operation_aborted) return;
                       self->Process(w, true, false);
                     }));
  }
  if (w->want_write && !w->writing) {
    w->writing = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                     asio::bind_executor(strand_, [weak, w](boost::system::error_code ec) {
                       w->writing = false;
                       auto self = weak.lock();
                       if (!self || w->closed || ec == asio::error::operation_aborted) return;
                       self->Process(w, false, true);
                     }));
  }
  // The reactor reports readiness edges only to waits queued when they happen: readiness that came
  // before the wait above was queued is found by looking once more, after queueing it. Done in a
  // separate step because Arm may run inside a channel call.
  asio::post(strand_, [weak, w] {
    auto self = weak.lock();
    if (self && !w->closed) self->CheckReady(w);
  });
}

void Resolver::CheckReady(const std::shared_ptr<Watch>& w) {
  pollfd p{};
  p.fd = w->fd;
  p.events = static_cast<short>((w->want_read ? POLLIN : 0) | (w->want_write ? POLLOUT : 0));
  // A zero time-out makes poll return at once, so the strand is not blocked; 0 means nothing is
  // ready and a negative result is an error.
  if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return;
  // An error or hang-up counts as ready in each wanted direction, so that c-ares meets the failure
  // in its own read or write.
  const bool err = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  const bool read = w->want_read && ((p.revents & POLLIN) != 0 || err);
  const bool write = w->want_write && ((p.revents & POLLOUT) != 0 || err);
  if (read || write) Process(w, read, write);
}

void Resolver::Process(const std::shared_ptr<Watch>& w, bool read, bool write) {
  const ares_socket_t fd = w->fd;
  // Interest may have changed since the wait was queued, so a direction no longer wanted is passed
  // as ARES_SOCKET_BAD.
  ares_process_fd(channel_, read && w->want_read ? fd : ARES_SOCKET_BAD,
                  write && w->want_write ? fd : ARES_SOCKET_BAD);
  // The call above can close this socket through OnSockState. If it is still open, the readiness
  // wait is spent and must be queued again.
  if (!w->closed) Arm(w);
  ResetTimer();
}

void Resolver::ResetTimer() {
  timeval tv;
  // Null means that no query is pending; cancelling the timer then lets an otherwise idle loop
  // finish.
  if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
    timer_.cancel();
    return;
  }
  // Setting a new expiry cancels the earlier wait, whose handler returns on the error. A timeval
  // of 1 s and 500000 us gives 1.5 s.
  timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  timer_.async_wait(
      asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        // With no socket named, c-ares handles just the expired time-outs: it retries those
        // queries or ends them with an error.
        ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        self->ResetTimer();
      }));
}

}  // namespace norrix::features::dns::localdns::internal
