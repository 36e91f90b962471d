#include "core/features/stats/stats.h"

namespace norrix::features::stats {

TypeKey ManagerType() { return TypeOf<Manager>(); }

Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, std::string_view name) {
  if (auto c = m.GetCounter(name)) return c;
  auto made = m.RegisterCounter(name);
  if (made) return made;
  // Another session of the same user registered it in between: use that counter rather than
  // leaving this session uncounted.
  if (auto c = m.GetCounter(name)) return c;
  return made;
}

Result<std::shared_ptr<Counter>> NoopManager::RegisterCounter(std::string_view) {
  return std::unexpected(newError("not implemented"));
}

}  // namespace norrix::features::stats
