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

#include "core/common/buf/stream.h"
#include "core/common/protocol/headers.h"

namespace norrix::mux {

class SessionManager;

class Session {
 public:
  Session(SessionManager* parent, uint16_t id) : parent_(parent), id_(id) {}

  std::shared_ptr<buf::Reader> input;
  std::shared_ptr<buf::Writer> output;
  protocol::TransferType transfer_type = protocol::TransferType::kStream;

  uint16_t ID() const { return id_; }

  // Closes the output, then the input (each when it can be closed), then leaves the table (only
  // when the table still holds this session under its ID).
  void Close();
  // Interrupts both ends (queued data is dropped) and leaves the table.
  void Abort();

  // A session that the peer replaced by a new one under the same ID: whatever this one still
  // sends would reach the new one, so nothing of it goes on the wire any more.
  bool Detached() const { return detached_.load(std::memory_order_relaxed); }
  void Detach() { detached_.store(true, std::memory_order_relaxed); }

 private:
  SessionManager* const parent_;
  const uint16_t id_;
  std::atomic<bool> detached_{false};
};

class SessionManager {
 public:
  SessionManager() = default;
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // A new session under the next ID (1, 2, ...; 16 bits, wrapping), or nullptr once closed or,
  // with a non-zero `limit`, while `limit` sessions are open (checked and taken in one step, so
  // racing callers never overshoot).
  std::shared_ptr<Session> Allocate(size_t limit = 0);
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
