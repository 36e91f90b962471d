#pragma once
// Traffic counters and the statistics manager that owns them.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/features/feature.h"

namespace norrix::features::stats {

inline constexpr errors::Component newError{"core/features/stats"};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Value() const = 0;
  // Returns the previous value.
  virtual int64_t Set(int64_t value) = 0;
  // Returns the new value.
  virtual int64_t Add(int64_t delta) = 0;
};

class Manager : public Feature {
 public:
  virtual Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view name) = 0;
  // Null when no counter has that name.
  virtual std::shared_ptr<Counter> GetCounter(std::string_view name) const = 0;
};

TypeKey ManagerType();

// The counter of that name, registering it when there is none yet.
Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, std::string_view name);

// The statistics manager used when no statistics app is configured: nothing is counted.
class NoopManager final : public Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  TypeKey Type() const override { return ManagerType(); }
  // Fails with "not implemented".
  Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view name) override;
  std::shared_ptr<Counter> GetCounter(std::string_view) const override { return nullptr; }
};

}  // namespace norrix::features::stats
