#pragma once
// Session and system policies: timeouts, traffic counting switches and per-connection buffers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/common/session/context.h"
#include "core/features/feature.h"

namespace norrix::features::policy {

struct Timeout {
  std::chrono::nanoseconds handshake{0};
  std::chrono::nanoseconds connection_idle{0};
  std::chrono::nanoseconds uplink_only{0};
  std::chrono::nanoseconds downlink_only{0};
};

// Whether the traffic of users of a level is counted.
struct Stats {
  bool user_uplink = false;
  bool user_downlink = false;
};

// Bytes each direction of a session may hold in its pipe: negative is unlimited, 0 allows one
// pending write and no more, a positive number is the limit.
struct Buffer {
  int32_t per_connection = 0;
};

// The policy of one user level.
struct Session {
  Timeout timeouts;
  Stats stats;
  Buffer buffer;
};

// Whether the traffic of tagged inbound handlers is counted.
struct SystemStats {
  bool inbound_uplink = false;
  bool inbound_downlink = false;
};

struct System {
  SystemStats stats;
  Buffer buffer;
};

class Manager : public Feature {
 public:
  virtual Session ForLevel(uint32_t level) const = 0;
  virtual System ForSystem() const = 0;
};

TypeKey ManagerType();

// Handshake 4 s, idle 300 s, uplink-only and downlink-only 1 s, no counting, and the process-wide
// default buffer size.
Session SessionDefault();

// The session of `level` from `manager` (SessionDefault without one), its connection idle time
// replaced by `timeout_seconds` when that is not 0 and the level is 0: the rule of the proxies that
// have an idle timeout setting of their own.
Session ForLevelWithTimeout(const Manager* manager, uint32_t level, uint32_t timeout_seconds);

// The process-wide default buffer size, read from norrix.zel.buffer.size on first use and kept.
int32_t DefaultBufferSize();

// The buffer size the flag value gives (nullopt: unset): unset or not a number gives 0; "0" gives
// -1 (unlimited); N gives N MiB, saturated to the 32-bit range so that a large value stays a large
// limit (and a large negative one stays unlimited).
int32_t BufferSizeFromFlag(std::optional<std::string_view> value);

// A child context holding the buffer policy, and the policy a context holds (the default buffer
// size when it holds none).
session::Context ContextWithBufferPolicy(const session::Context& ctx, Buffer buffer);
Buffer BufferPolicyFromContext(const session::Context& ctx);

// The policy used when no policy app is configured: SessionDefault for every level, except that
// level 1 idles for 600 s; the system policy counts nothing and has buffer 0.
class DefaultManager final : public Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  TypeKey Type() const override { return ManagerType(); }
  Session ForLevel(uint32_t level) const override;
  System ForSystem() const override;
};

}  // namespace norrix::features::policy
