/*
 * Resolves names over UDP with a cache that lookups and replies share under mu_. QueryIP tries the
 * cache, subscribes to the name, registers and sends one query per wanted family, then sleeps
 * until a publish or its deadline. HandleResponse matches a reply to its pending query and hands
 * the addresses to UpdateIP, which merges them into the cache and publishes the name, so that
 * waiting lookups read the cache again. Cleanup runs periodically, drops what has expired and
 * stops once both tables are empty.
 */
#include "core/app/dns/nameserver.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/app/dns/dnsmsg.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/session/session.h"
#include "core/common/signal/wait.h"

namespace norrix::app::dns {
namespace {

// RFC 2181: a TTL with the top bit set counts as 0. A TTL of 0 means "do not keep": the answer
// lives one second, long enough for the lookups that wait for it now.
Clock::duration Life(uint32_t ttl) {
  if (ttl > 0x7FFFFFFFu) ttl = 0;
  return ttl == 0 ? Clock::duration(std::chrono::seconds(1))
                  : Clock::duration(std::chrono::seconds(ttl));
}

}  // namespace

std::vector<IP> FilterIP(const std::vector<IP>& ips, IPOption option) {
  std::vector<IP> out;
  for (const IP& ip : ips) {
    const net::Address a = net::IPAddress(ip);
    if (!a) continue;
    if ((net::IsIPv4(a.Family()) && option.IPv4Enable) ||
        (net::IsIPv6(a.Family()) && option.IPv6Enable)) {
      auto bytes = a.IP();
      out.emplace_back(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// Gives "example.com" and "example.com." one cache key. Letter case is kept, so names that differ
// in case are cached apart.
std::string Fqdn(std::string_view domain) {
  std::string out(domain);
  if (!out.ends_with('.')) out.push_back('.');
  return out;
}

ClassicNameServer::ClassicNameServer(Key, net::Destination address, IP client_ip, Executor ex)
    : address_(std::move(address)),
      client_ip_(std::move(client_ip)),
      pub_(signal::pubsub::NewService(ex)) {}

// Built in two steps because the callbacks need a weak pointer, which exists only after
// make_shared. The server owns the objects that are given these callbacks, so strong pointers
// there would form a cycle and keep it alive.
std::shared_ptr<ClassicNameServer> NewClassicNameServer(
    net::Destination address, std::shared_ptr<features::routing::Dispatcher> dispatcher,
    IP client_ip, Executor ex) {
  auto s = std::make_shared<ClassicNameServer>(ClassicNameServer::Key(), std::move(address),
                                               std::move(client_ip), ex);
  std::weak_ptr<ClassicNameServer> weak = s;
  s->udp_server_ = transport::internet::udp::NewDispatcher(
      std::move(dispatcher), [weak](const session::Context&, buf::Buffer payload) {
        if (auto self = weak.lock()) self->HandleResponse(payload.Bytes());
      });
  s->cleanup_ =
      std::make_unique<task::Periodic>(ex, ClassicNameServer::kCleanupInterval, [weak]() -> Error {
        auto self = weak.lock();
        if (!self) return newError("server gone");
        return self->Cleanup();
      });
  return s;
}

size_t ClassicNameServer::CachedNames() const {
  std::shared_lock lock(mu_);
  return ips_.size();
}

std::vector<IP> ClassicNameServer::FindIPsForDomain(const std::string& fqdn,
                                                    IPOption option) const {
  RecordList list;
  {
    std::shared_lock lock(mu_);
    auto it = ips_.find(fqdn);
    if (it == ips_.end()) return {};
    // Only the pointer is copied under the lock; the list behind it is immutable and can be read
    // after release.
    list = it->second;
  }
  const Clock::time_point now = Clock::now();
  std::vector<IP> ips;
  for (const IPRecord& r : *list) {
    if (r.expire > now) ips.push_back(r.ip);
  }
  return FilterIP(ips, option);
}

uint16_t ClassicNameServer::AddPendingRequest(const std::string& fqdn, uint16_t qtype) {
  // The counter is cut to 16 bits: IDs start at 1, and 65535 is followed by 0. An ID that comes
  // round while still pending replaces the older query.
  const auto id = static_cast<uint16_t>(req_id_.fetch_add(1, std::memory_order_relaxed) + 1);
  std::unique_lock lock(mu_);
  requests_[id] = Pending{fqdn, qtype, Clock::now() + kPendingLife};
  return id;
}

Result<std::vector<std::vector<uint8_t>>> ClassicNameServer::BuildMsgs(const std::string& fqdn,
                                                                       IPOption option) {
  std::vector<std::vector<uint8_t>> msgs;
  for (auto [wanted, qtype] :
       {std::pair{option.IPv4Enable, kTypeA}, std::pair{option.IPv6Enable, kTypeAAAA}}) {
    if (!wanted) continue;
    // Encoded once without an ID first, so that a name that cannot be sent takes no ID.
    if (msgs.empty()) {
      auto probe = BuildQuery(0, fqdn, qtype, client_ip_);
      if (!probe) return std::unexpected(probe.error());
    }
    // The query is pending before its message exists, so a reply cannot come too early to be
    // recognised.
    auto msg = BuildQuery(AddPendingRequest(fqdn, qtype), fqdn, qtype, client_ip_);
    if (!msg) return std::unexpected(msg.error());
    msgs.push_back(std::move(*msg));
  }
  return msgs;
}

Awaitable<Result<std::vector<IP>>> ClassicNameServer::QueryIP(session::Context ctx,
                                                              std::string domain, IPOption option,
                                                              Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string fqdn = Fqdn(domain);
  if (std::vector<IP> ips = FindIPsForDomain(fqdn, option); !ips.empty()) co_return ips;

  // Subscribed before anything is sent, so that no answer is missed.
  std::shared_ptr<signal::pubsub::Subscriber> sub = pub_->Subscribe(fqdn);
  // Closes the subscription on each way out of the coroutine, errors included.
  struct CloseOnExit {
    signal::pubsub::Subscriber& s;
    ~CloseOnExit() { s.Close(); }
  } close_on_exit{*sub};

  errors::WriteToLog(newError("querying DNS for: ", fqdn).AtDebug(), session::ExportIDToError(ctx));
  Result<std::vector<std::vector<uint8_t>>> msgs = BuildMsgs(fqdn, option);
  if (!msgs) co_return std::unexpected(msgs.error());
  // Pending queries of a server that never answers are dropped by the clean-up too.
  cleanup_->Start();
  for (const std::vector<uint8_t>& msg : *msgs) {
    buf::Buffer b = buf::New();
    b.Write(msg);
    // A context of its own: the UDP session outlives this lookup.
    co_await udp_server_->Dispatch(session::Context(), address_, std::move(b));
  }

  while (true) {
    // Read before each wait, since the answer may have come while sending. A wake carries no data
    // and may be for a family not wanted, so the cache decides; one usable address ends the lookup
    // even when both families are wanted.
    if (std::vector<IP> ips = FindIPsForDomain(fqdn, option); !ips.empty()) co_return ips;
    // Counted from the fixed deadline: with 4 seconds in all, a wake after 1 that brings nothing
    // usable leaves 3.
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::unexpected(signal::ErrWaitTimeout());
    Result<signal::pubsub::Value> v = co_await sub->Wait({.ctx = &ctx, .timeout = left});
    if (!v) co_return std::unexpected(v.error());
  }
}

void ClassicNameServer::HandleResponse(std::span<const uint8_t> msg) {
  Result<Response> r = ParseResponse(msg);
  if (!r) {
    errors::WriteToLog(r.error());
    return;
  }
  if (!r->header.IsResponse()) return;
  Pending pending;
  {
    std::unique_lock lock(mu_);
    auto it = requests_.find(r->header.id);
    if (it == requests_.end()) return;  // late, repeated or foreign
    // The ID alone is 16 bits: the question must be the one asked too. A mismatch leaves the
    // query pending for its real answer.
    const bool same =
        r->questions.size() == 1 && SameName(r->questions[0].name, it->second.domain) &&
        r->questions[0].type == it->second.qtype && r->questions[0].qclass == kClassIN;
    if (!same) {
      lock.unlock();
      errors::WriteToLog(newError("DNS answer does not match the query ", r->header.id));
      return;
    }
    // Taken out before the lock is released, so a repeated reply finds nothing.
    pending = std::move(it->second);
    requests_.erase(it);
  }

  const Clock::time_point now = Clock::now();
  std::vector<IPRecord> records;
  for (const Record& rec : r->answers) {
    // The asked type plays no part here, and owner names are not kept: an address at the end of a
    // CNAME chain is stored under the name that was asked.
    const size_t want = rec.type == kTypeA ? 4 : rec.type == kTypeAAAA ? 16 : 0;
    if (want == 0) continue;  // CNAME and the rest
    if (rec.data.size() != want) {
      errors::WriteToLog(newError("failed to parse A record for domain: ", pending.domain)
                             .Base(newError("record data of ", rec.data.size(), " bytes")));
      continue;
    }
    records.push_back(IPRecord{IP(rec.data.begin(), rec.data.end()), now + Life(rec.ttl)});
  }
  if (r->answers_error) {
    errors::WriteToLog(newError("failed to parse answer section for domain: ", pending.domain)
                           .Base(r->answers_error));
  }
  // Without a usable record nothing is cached or published, and this reply wakes no lookup.
  if (!pending.domain.empty() && !records.empty()) UpdateIP(pending.domain, std::move(records));
}

void ClassicNameServer::EvictOne(Clock::time_point now) {
  // Expired names first; else the name whose records all run out first.
  auto victim = ips_.end();
  Clock::time_point victim_end = Clock::time_point::max();
  for (auto it = ips_.begin(); it != ips_.end(); ++it) {
    Clock::time_point end = Clock::time_point::min();
    // A name counts as live until its last record expires. Of names ending in 30, 10 and 20
    // seconds the one with 10 goes; an expired name met on the way goes at once.
    for (const IPRecord& r : *it->second) end = std::max(end, r.expire);
    if (end <= now) {
      ips_.erase(it);
      return;
    }
    if (end < victim_end) {
      victim_end = end;
      victim = it;
    }
  }
  if (victim != ips_.end()) ips_.erase(victim);
}

void ClassicNameServer::UpdateIP(const std::string& fqdn, std::vector<IPRecord> records) {
  {
    std::unique_lock lock(mu_);
    errors::WriteToLog(newError("updating IP records for domain:", fqdn).AtDebug());
    const Clock::time_point now = Clock::now();
    // A new list is built because readers may still hold the old one. Old records are merged in
    // because the A and AAAA replies of one lookup arrive apart, and the second must not wipe out
    // the first.
    auto list = std::make_shared<std::vector<IPRecord>>();
    auto known = [&list](const IP& ip) {
      return std::any_of(list->begin(), list->end(),
                         [&ip](const IPRecord& r) { return r.ip == ip; });
    };
    // New answers first; an address answered again is kept once, with its new expiry.
    for (IPRecord& r : records) {
      if (list->size() < kMaxRecordsPerName && !known(r.ip)) list->push_back(std::move(r));
    }
    auto it = ips_.find(fqdn);
    if (it != ips_.end()) {
      for (const IPRecord& r : *it->second) {
        // Old records fill what room is left: after 30 new addresses, at most 2 live old ones
        // stay.
        if (list->size() < kMaxRecordsPerName && r.expire > now && !known(r.ip)) {
          list->push_back(r);
        }
      }
      it->second = std::move(list);
    } else {
      if (ips_.size() >= kMaxNames) EvictOne(now);
      ips_.emplace(fqdn, std::move(list));
    }
    // Published once the table holds the new list, so a woken lookup finds it.
    pub_->Publish(fqdn, std::any());
  }
  // Outside the lock, because Cleanup takes mu_ itself. Starting again is needed since Cleanup may
  // have stopped the timer.
  cleanup_->Start();
}

Error ClassicNameServer::Cleanup() {
  std::unique_lock lock(mu_);
  // Tested before anything is dropped, so the run that empties the tables still succeeds and the
  // next one stops if nothing came in between.
  if (ips_.empty() && requests_.empty()) return newError("nothing to do. stopping...");
  const Clock::time_point now = Clock::now();
  for (auto it = ips_.begin(); it != ips_.end();) {
    const auto& old = *it->second;
    auto kept = std::make_shared<std::vector<IPRecord>>();
    for (const IPRecord& r : old) {
      if (r.expire > now) kept->push_back(r);
    }
    if (kept->empty()) {
      it = ips_.erase(it);
      continue;
    }
    if (kept->size() != old.size()) it->second = std::move(kept);
    ++it;
  }
  // Erasing leaves the bucket array in place; a fresh map gives it back.
  if (ips_.empty()) ips_ = {};
  std::erase_if(requests_, [now](const auto& kv) { return kv.second.expire < now; });
  if (requests_.empty()) requests_ = {};
  return {};
}

}  // namespace norrix::app::dns
