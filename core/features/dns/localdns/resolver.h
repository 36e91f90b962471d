#pragma once
// A c-ares channel driven by Asio: its sockets are watched with stream descriptors and its
// time-outs with one timer, all on one strand (a channel is not thread-safe).

#include <ares.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/features/dns/localdns/client.h"

namespace norrix::features::dns::localdns::internal {

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  Resolver(Executor ex, const Options& options);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  Awaitable<Result<std::vector<net::Address>>> Lookup(std::string name);

 private:
  using Handler = asio::any_completion_handler<void(Error, std::vector<net::Address>)>;

  // One socket of the channel.
  struct Watch {
    explicit Watch(const asio::strand<Executor>& strand) : sd(strand) {}
    asio::posix::stream_descriptor sd;
    ares_socket_t fd = ARES_SOCKET_BAD;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  // A waiting lookup: its completion handler and the executor to resume it on.
  struct Waiter {
    Executor ex;
    Handler handler;
  };

  struct Query {
    std::shared_ptr<Resolver> self;
    Waiter waiter;
  };

  static void OnSockState(void* data, ares_socket_t fd, int readable, int writable);
  static void OnAddrInfo(void* arg, int status, int timeouts, struct ares_addrinfo* res);
  static void Complete(Waiter waiter, Error err, std::vector<net::Address> addrs);

  void StartLookup(std::string name, Waiter waiter);
  void Arm(const std::shared_ptr<Watch>& w);
  void CheckReady(const std::shared_ptr<Watch>& w);
  void Process(const std::shared_ptr<Watch>& w, bool read, bool write);
  void ResetTimer();

  asio::strand<Executor> strand_;
  asio::steady_timer timer_;
  ares_channel channel_ = nullptr;
  Error init_error_;
  const bool hosts_from_env_;
  bool destroying_ = false;
  std::unordered_map<ares_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace norrix::features::dns::localdns::internal
