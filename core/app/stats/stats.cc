/*
 * Keeps a table from names to shared counters and builds the names used as its keys. Registering
 * and unregistering take the lock exclusively, while lookups and visits share it. Callers keep the
 * counter they receive and update it without the lock, so the table is needed only to find or list
 * counters.
 */
#include "core/app/stats/stats.h"

#include <mutex>

#include "core/common/common.h"
#include "core/common/registry.h"

namespace norrix::app::stats {
namespace {

std::string Name(std::string_view kind, std::string_view id, std::string_view direction) {
  std::string name;
  // The separators take 16 characters: 3 for the first ">>>" and 13 for ">>>traffic>>>".
  name.reserve(kind.size() + id.size() + direction.size() + 16);
  name.append(kind).append(">>>").append(id).append(">>>traffic>>>").append(direction);
  return name;
}

}  // namespace

std::string UserUplinkName(std::string_view email) { return Name("user", email, "uplink"); }
std::string UserDownlinkName(std::string_view email) { return Name("user", email, "downlink"); }
std::string InboundUplinkName(std::string_view tag) { return Name("inbound", tag, "uplink"); }
std::string InboundDownlinkName(std::string_view tag) { return Name("inbound", tag, "downlink"); }

int64_t Counter::Add(int64_t delta) {
  // Atomic addition wraps; do the same for the returned sum instead of overflowing.
  const int64_t old = value_.fetch_add(delta);
  // Signed overflow is undefined, unsigned is not: the largest int64_t plus 1 becomes the
  // smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(old) + static_cast<uint64_t>(delta));
}

Result<std::shared_ptr<features::stats::Counter>> Manager::RegisterCounter(std::string_view name) {
  std::unique_lock lock(mu_);
  // Check and insertion share one exclusive lock, so two callers racing on a name can't both
  // succeed.
  if (counters_.contains(name)) {
    return std::unexpected(newError("Counter ", std::string(name), " already registered."));
  }
  errors::WriteToLog(newError("create new counter ", std::string(name)).AtDebug());
  auto counter = std::make_shared<Counter>();
  counters_.emplace(std::string(name), counter);
  return counter;
}

std::shared_ptr<features::stats::Counter> Manager::GetCounter(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = counters_.find(name);
  // The caller gets its own reference, which stays valid even if the name is unregistered right
  // after.
  return it == counters_.end() ? nullptr : it->second;
}

bool Manager::UnregisterCounter(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end()) return false;
  counters_.erase(it);
  return true;
}

void Manager::Visit(const Visitor& visitor) const {
  // Held for the whole walk, so a visitor that registers or unregisters a counter would block on
  // itself.
  std::shared_lock lock(mu_);
  for (const auto& [name, counter] : counters_) {
    if (!visitor(name, counter)) return;
  }
}

void Register() {
  common::Must(common::RegisterConfig<::norrix::core::app::stats::Config>(
      [](const session::Context&, const ::norrix::core::app::stats::Config&)
          -> Result<std::shared_ptr<common::Object>> { return std::make_shared<Manager>(); }));
}

}  // namespace norrix::app::stats
