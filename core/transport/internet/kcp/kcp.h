#pragma once
// The mKCP transport ("mkcp"): a reliable, ordered byte stream per conversation over UDP
// datagrams. The dialer opens one UDP socket per connection; the listener serves every
// conversation that reaches its address from one UDP hub and tells them apart by the sender's
// address, port and conversation number.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/transport/internet/dialer.h"
#include "core/transport/internet/kcp/config.h"
#include "core/transport/internet/listener.h"

namespace norrix::transport::internet::kcp {

// What the transport dropped, process-wide.
struct Counters {
  // Datagrams that gave no segment: too short, failing the protection, no valid first segment.
  std::atomic<uint64_t> invalid_datagrams{0};
  // Datagrams of new conversations refused because a listener had too many.
  std::atomic<uint64_t> refused_sessions{0};
  // Conversations that never carried data and were ended after kHalfOpenTimeoutMs.
  std::atomic<uint64_t> expired_half_open{0};
};
Counters& GlobalCounters();

// A listener serves at most this many conversations at once, and at most kMaxHalfOpen of them
// that have not carried a data segment yet; those end when no data came within
// kHalfOpenTimeoutMs. Datagrams that would open more are dropped without an answer.
inline constexpr size_t kMaxSessions = 4096;
inline constexpr size_t kMaxHalfOpen = 256;
inline constexpr uint32_t kHalfOpenTimeoutMs = 10000;

Awaitable<Result<ConnectionPtr>> DialKCP(session::Context ctx, net::Destination dest,
                                         StreamSettings settings);
Result<ListenerPtr> ListenKCP(session::Context ctx, net::Address address, net::Port port,
                              StreamSettings settings, ConnHandler handler);

// Sessions of a listener made by ListenKCP (for tests): how many conversations it serves.
size_t SessionCount(const Listener& l);

// Registers the settings creator, the dial function and the listen function under "mkcp".
void Register();

}  // namespace norrix::transport::internet::kcp
