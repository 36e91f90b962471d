/*
 * Holds the one process-wide log handler and turns records into text. Records are delivered under
 * a shared lock, so several threads can be inside the handler at once, while registration takes
 * the lock exclusively and thereby waits for deliveries in progress. What a handler writes is
 * asked once at registration and kept as a bit mask, which the enabled checks read without
 * locking.
 */
#include "core/common/log/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace norrix::log {
namespace {

std::string ValueText(const std::variant<std::monostate, std::string, errors::Error>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* e = std::get_if<errors::Error>(&v)) {
    return *e ? e->String() : std::string(serial::kMissing);
  }
  return std::string(serial::kMissing);
}

struct Slot {
  std::shared_mutex mu;
  std::shared_ptr<Handler> handler;
  // What the handler writes: bit s for general messages of severity s, bit kAccessBit for access
  // messages. Everything until a handler says otherwise.
  std::atomic<uint32_t> writes{~0u};
};

constexpr uint32_t kAccessBit = 31;

uint32_t WritesMask(const Handler& h) {
  uint32_t mask = 0;
  // A new severity must join this list, or its bit stays clear and Enabled reports it as unwanted.
  for (Severity s : {Severity::kUnknown, Severity::kError, Severity::kWarning, Severity::kInfo,
                     Severity::kDebug}) {
    if (h.Writes(s)) mask |= 1u << static_cast<uint32_t>(s);
  }
  if (h.WritesAccess()) mask |= 1u << kAccessBit;
  return mask;
}

Slot& GetSlot() {
  static Slot* slot = new Slot();  // never destroyed: records may arrive during exit
  return *slot;
}

}  // namespace

std::string SeverityName(Severity s) {
  switch (s) {
    case Severity::kUnknown:
      return "Unknown";
    case Severity::kError:
      return "Error";
    case Severity::kWarning:
      return "Warning";
    case Severity::kInfo:
      return "Info";
    case Severity::kDebug:
      return "Debug";
  }
  // Reached only by values outside the enumerators, which print as their number.
  return std::to_string(static_cast<int32_t>(s));
}

std::string GeneralMessage::String() const {
  return "[" + SeverityName(severity_) + "] " + ValueText(content_);
}

std::string AccessMessage::String() const {
  return ValueText(from_) + " " + status_ + " " + ValueText(to_) + " " + ValueText(reason_);
}

void Record(std::shared_ptr<const Message> msg) {
  Slot& slot = GetSlot();
  // The lock is held during Handle, so a handler that registers another from there would deadlock.
  std::shared_lock lock(slot.mu);
  if (slot.handler) slot.handler->Handle(std::move(msg));
}

void RegisterHandler(std::shared_ptr<Handler> handler) {
  if (!handler) {
    std::fputs("Log handler is nil\n", stderr);
    std::abort();
  }
  Slot& slot = GetSlot();
  // Asked before locking, so the handler's own code doesn't run under the exclusive lock.
  const uint32_t writes = WritesMask(*handler);
  std::unique_lock lock(slot.mu);
  slot.handler = std::move(handler);
  // Stored under the lock so that two concurrent registrations can't leave one's mask beside the
  // other's handler.
  slot.writes.store(writes, std::memory_order_relaxed);
}

bool Enabled(Severity s) {
  const auto bit = static_cast<uint32_t>(s);
  // Keeps the shift in range and off the access bit. A negative severity becomes a large unsigned
  // value and also counts as enabled.
  if (bit >= kAccessBit) return true;
  return (GetSlot().writes.load(std::memory_order_relaxed) >> bit) & 1u;
}

bool AccessEnabled() {
  return (GetSlot().writes.load(std::memory_order_relaxed) >> kAccessBit) & 1u;
}

void RecordText(Severity severity, std::string text) {
  Record(std::make_shared<GeneralMessage>(severity, std::move(text)));
}

}  // namespace norrix::log
