/*
 * Supplies the built-in session policy and carries a buffer policy through a session context. The
 * buffer size comes from one environment flag: DefaultBufferSize reads and parses it once,
 * SessionDefault puts it in the sessions it makes, and DefaultManager adjusts such a session by
 * level. BufferPolicyFromContext falls back to the same size.
 */
#include "core/features/policy/policy.h"

#include <limits>
#include <string>

#include "core/common/platform/platform.h"

namespace norrix::features::policy {
namespace {

// A type of its own serves as the context key, so the policy can't be mixed up with a plain Buffer
// stored there.
struct BufferValue {
  Buffer buffer;
};

constexpr int64_t kMiB = 1024 * 1024;

}  // namespace

TypeKey ManagerType() { return TypeOf<Manager>(); }

int32_t BufferSizeFromFlag(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view s = *value;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Saturate while reading: any magnitude of 2048 MiB or more is out of range anyway.
  int64_t mib = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Past 4096 the number stops growing, but the loop still rejects non-digits:
    // "99999999999999999999999" stays at 9999. mib never exceeds 40969, so the product with kMiB
    // fits 64 bits.
    if (mib <= 4096) mib = mib * 10 + (c - '0');
  }
  if (mib == 0) return -1;
  const int64_t bytes = (negative ? -mib : mib) * kMiB;
  // 2048 MiB is 2147483648 bytes, one more than the maximum; -2048 MiB is exactly the minimum.
  if (bytes > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (bytes < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(bytes);
}

int32_t DefaultBufferSize() {
  // The static local is initialised once, even with concurrent first callers; a later change of
  // the environment has no effect.
  static const int32_t size = [] {
    const platform::EnvFlag flag = platform::NewEnvFlag("norrix.zel.buffer.size");
    if (!flag.IsSet()) return BufferSizeFromFlag(std::nullopt);
    std::string v = flag.GetValue(nullptr);
    return BufferSizeFromFlag(v);
  }();
  return size;
}

Session ForLevelWithTimeout(const Manager* manager, uint32_t level, uint32_t timeout_seconds) {
  Session s = manager != nullptr ? manager->ForLevel(level) : SessionDefault();
  if (timeout_seconds > 0 && level == 0) {
    s.timeouts.connection_idle = std::chrono::seconds(timeout_seconds);
  }
  return s;
}

Session SessionDefault() {
  using std::chrono::seconds;
  Session s;
  s.timeouts.handshake = seconds(4);
  s.timeouts.connection_idle = seconds(300);
  s.timeouts.uplink_only = seconds(1);
  s.timeouts.downlink_only = seconds(1);
  s.buffer.per_connection = DefaultBufferSize();
  return s;
}

session::Context ContextWithBufferPolicy(const session::Context& ctx, Buffer buffer) {
  return ctx.WithValue(BufferValue{buffer});
}

Buffer BufferPolicyFromContext(const session::Context& ctx) {
  if (const BufferValue* v = ctx.Value<BufferValue>()) return v->buffer;
  return Buffer{DefaultBufferSize()};
}

Session DefaultManager::ForLevel(uint32_t level) const {
  Session s = SessionDefault();
  if (level == 1) s.timeouts.connection_idle = std::chrono::seconds(600);
  return s;
}

System DefaultManager::ForSystem() const { return System{}; }

}  // namespace norrix::features::policy
