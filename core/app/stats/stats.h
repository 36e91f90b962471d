#pragma once
// The statistics app: named 64-bit traffic counters shared by sessions and the management API.
//
// Counters are registered once by name; the management API removes those of users it removes. The
// name table has a read-write lock; the counters themselves are single atomic values, updated
// without any lock (on 32-bit targets the 64-bit atomics come from libatomic).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/app/stats/config.pb.h"
#include "core/common/errors/errors.h"
#include "core/features/stats/stats.h"

namespace norrix::app::stats {

inline constexpr errors::Component newError{"core/app/stats"};

// Counter names: parts joined by ">>>".
std::string UserUplinkName(std::string_view email);     // "user>>>e>>>traffic>>>uplink"
std::string UserDownlinkName(std::string_view email);   // "user>>>e>>>traffic>>>downlink"
std::string InboundUplinkName(std::string_view tag);    // "inbound>>>t>>>traffic>>>uplink"
std::string InboundDownlinkName(std::string_view tag);  // "inbound>>>t>>>traffic>>>downlink"

class Counter final : public features::stats::Counter {
 public:
  int64_t Value() const override { return value_.load(); }
  int64_t Set(int64_t value) override { return value_.exchange(value); }
  int64_t Add(int64_t delta) override;

 private:
  std::atomic<int64_t> value_{0};
};

class Manager final : public features::stats::Manager {
 public:
  // Return false to stop visiting.
  using Visitor = std::function<bool(const std::string& name,
                                     const std::shared_ptr<features::stats::Counter>& counter)>;

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::stats::ManagerType(); }

  // A new counter at 0; fails with "Counter <name> already registered." when the name exists.
  Result<std::shared_ptr<features::stats::Counter>> RegisterCounter(std::string_view name) override;
  std::shared_ptr<features::stats::Counter> GetCounter(std::string_view name) const override;
  // Forgets the counter of that name (sessions holding it keep counting into it unseen); false
  // when there is none.
  bool UnregisterCounter(std::string_view name);
  // Calls `visitor` for each counter, in no particular order, under the read lock: the visitor
  // must not register counters.
  void Visit(const Visitor& visitor) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<features::stats::Counter>, std::less<>> counters_;
};

// Registers the creator for norrix.core.app.stats.Config.
void Register();

}  // namespace norrix::app::stats
