#pragma once
// The sessions of one multiplexed connection and their table.
//
// A session joins a frame ID to the two ends of a local link: `input` gives the data this side
// sends for the session, `output` takes the data received for it. The table belongs to one
// connection; the connection's tasks run on its loop, but the client side's pickers ask a
// connection's table from other loops too, so the table keeps a lock (never held across a wait).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/common/asio.h"
#include "core/common/buf/stream.h"
#include "core/common/protocol/headers.h"
#include "core/common/signal/notifier.h"

namespace norrix::mux {

class SessionManager;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Data received for a session that its local side has not taken yet, beyond which the
  // connection's reader waits for it (and with it every session of the connection).
  static constexpr int32_t kDeliveryQueue = 256 * 1024;

  Session(SessionManager* parent, uint16_t id) : parent_(parent), id_(id) {}

  std::shared_ptr<buf::Reader> input;
  std::shared_ptr<buf::Writer> output;
  protocol::TransferType transfer_type = protocol::TransferType::kStream;

  uint16_t ID() const { return id_; }

  // Hands data received for the session to its output. The connection's reader goes on at once
  // while less than kDeliveryQueue bytes wait for the local side, so one session whose side reads
  // slowly holds up the others only once that much is queued. An error once the output failed.
  // Delivery, Close and Abort run on the connection's loop.
  Awaitable<Error> Deliver(buf::MultiBuffer mb);

  // Closes the output (once what was delivered has been taken), then the input (each when it can
  // be closed), then leaves the table (only when the table still holds this session under its
  // ID).
  void Close();
  // Close without leaving the table.
  void CloseEnds();
  // Interrupts both ends (queued data is dropped) and leaves the table.
  void Abort();

  // A session that the peer replaced by a new one under the same ID: whatever this one still
  // sends would reach the new one, so nothing of it goes on the wire any more.
  bool Detached() const { return detached_.load(std::memory_order_relaxed); }
  void Detach() { detached_.store(true, std::memory_order_relaxed); }

 private:
  Awaitable<void> Flush();

  SessionManager* const parent_;
  const uint16_t id_;
  std::atomic<bool> detached_{false};
  // Delivery to the output (the connection's loop only).
  buf::MultiBuffer queued_;
  bool flushing_ = false;
  bool close_pending_ = false;
  Error failed_;
  signal::Notifier drained_;
};

class SessionManager {
 public:
  SessionManager() = default;
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // A new session under the next ID (1, 2, ...; 16 bits, wrapping) with these link ends, or
  // nullptr once closed or, with a non-zero `limit`, while `limit` sessions are open (checked and
  // taken in one step, so racing callers never overshoot). The session is complete before any
  // other task can find it in the table.
  std::shared_ptr<Session> Allocate(size_t limit = 0, std::shared_ptr<buf::Reader> input = nullptr,
                                    std::shared_ptr<buf::Writer> output = nullptr,
                                    protocol::TransferType type = protocol::TransferType::kStream);
  // Stores a session under its ID; what was stored under it is returned (and no longer stored).
  // Once closed, nothing is stored and nullptr returned.
  std::shared_ptr<Session> Add(std::shared_ptr<Session> s);
  std::shared_ptr<Session> Get(uint16_t id) const;
  // Removes the entry for `s`'s ID when it is `s` (a replaced session leaves its successor).
  void Remove(const Session& s);

  size_t Size() const;
  uint16_t Count() const;
  bool Closed() const;
  // Closes the table when it holds no session; true when it is closed (now or before).
  bool CloseIfNoSession();
  // Closes the table and every session in it: their outputs and inputs are closed, or with
  // `interrupt` interrupted (the connection failed, so what they would still carry is lost).
  void Close(bool interrupt = false);

 private:
  mutable std::mutex mu_;
  std::map<uint16_t, std::shared_ptr<Session>> sessions_;
  uint16_t count_ = 0;
  bool closed_ = false;
};

}  // namespace norrix::mux
