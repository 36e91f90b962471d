#pragma once
// Name servers of the DNS app: the interface the app asks, and the UDP name server.
//
// A UDP name server sends its queries as routed UDP sessions through the dispatcher (so routing
// rules choose the outbound that carries them), caches the answers per name until their TTL runs
// out, and wakes the lookups waiting for a name through a publish/subscribe service. Lookups run
// on many event loops at once: the cache and the pending queries sit behind one lock that is
// never held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"
#include "core/common/signal/pubsub/pubsub.h"
#include "core/common/task/periodic.h"
#include "core/features/routing/dispatcher.h"
#include "core/transport/internet/udp/dispatcher.h"

namespace norrix::app::dns {

using IP = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Which address families a lookup wants.
struct IPOption {
  bool IPv4Enable = true;
  bool IPv6Enable = true;
};

class NameServerInterface {
 public:
  virtual ~NameServerInterface() = default;
  virtual std::string Name() const = 0;
  // The addresses of the domain. A server that waits for an answer gives up after `timeout`
  // (or when `ctx` is cancelled) with the wait's error.
  virtual Awaitable<Result<std::vector<IP>>> QueryIP(session::Context ctx, std::string domain,
                                                     IPOption option, Clock::duration timeout) = 0;
};

// Each address normalized (an IPv4-mapped address becomes IPv4) and kept when its family is
// wanted, in the given order.
std::vector<IP> FilterIP(const std::vector<IP>& ips, IPOption option);

// The domain with a final "." ("." for the empty domain).
std::string Fqdn(std::string_view domain);

class ClassicNameServer final : public NameServerInterface,
                                public std::enable_shared_from_this<ClassicNameServer> {
 public:
  // Bounds on what one server keeps. A name past kMaxNames pushes out the one that expires
  // first; answers beyond kMaxRecordsPerName are not kept.
  static constexpr size_t kMaxNames = 4096;
  static constexpr size_t kMaxRecordsPerName = 32;
  // How long a query waits for its answer to be accepted, and the clean-up period.
  static constexpr Clock::duration kPendingLife = std::chrono::seconds(8);
  static constexpr Clock::duration kCleanupInterval = std::chrono::seconds(60);

  struct Key {
   private:
    Key() = default;
    friend std::shared_ptr<ClassicNameServer> NewClassicNameServer(
        net::Destination, std::shared_ptr<features::routing::Dispatcher>, IP, Executor);
  };
  ClassicNameServer(Key, net::Destination address, IP client_ip, Executor ex);

  // "udp:" and the server's address and port.
  std::string Name() const override { return address_.String(); }
  Awaitable<Result<std::vector<IP>>> QueryIP(session::Context ctx, std::string domain,
                                             IPOption option, Clock::duration timeout) override;

  // One datagram from the server. Public for tests.
  void HandleResponse(std::span<const uint8_t> msg);
  // Drops expired records and pending queries; "nothing to do. stopping..." when both tables are
  // empty, which stops the periodic clean-up until the next answer.
  Error Cleanup();

  // The number of cached names, for tests.
  size_t CachedNames() const;

 private:
  friend std::shared_ptr<ClassicNameServer> NewClassicNameServer(
      net::Destination, std::shared_ptr<features::routing::Dispatcher>, IP, Executor);

  struct IPRecord {
    IP ip;
    Clock::time_point expire;
  };
  struct Pending {
    std::string domain;
    uint16_t qtype;
    Clock::time_point expire;
  };
  // Stored lists are never changed in place, so a list fetched under the lock stays valid.
  using RecordList = std::shared_ptr<const std::vector<IPRecord>>;

  std::vector<IP> FindIPsForDomain(const std::string& fqdn, IPOption option) const;
  // The messages of one lookup, each under a new pending ID.
  Result<std::vector<std::vector<uint8_t>>> BuildMsgs(const std::string& fqdn, IPOption option);
  uint16_t AddPendingRequest(const std::string& fqdn, uint16_t qtype);
  void UpdateIP(const std::string& fqdn, std::vector<IPRecord> records);
  // Makes room for one more name; the lock is held.
  void EvictOne(Clock::time_point now);

  const net::Destination address_;
  const IP client_ip_;
  std::shared_ptr<signal::pubsub::Service> pub_;
  std::shared_ptr<transport::internet::udp::Dispatcher> udp_server_;
  std::unique_ptr<task::Periodic> cleanup_;
  std::atomic<uint32_t> req_id_{0};

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, RecordList> ips_;
  std::unordered_map<uint16_t, Pending> requests_;
};

// A server for the destination whose queries go through `dispatcher`; its clean-up runs on `ex`.
std::shared_ptr<ClassicNameServer> NewClassicNameServer(
    net::Destination address, std::shared_ptr<features::routing::Dispatcher> dispatcher,
    IP client_ip, Executor ex);

}  // namespace norrix::app::dns
