#pragma once
// The sending side of one mKCP connection: numbers the outgoing data in segments, keeps each
// until the peer acknowledges it, and at each flush sends new and overdue segments within the
// bound set by the peer's receiving window, the configured capacity and (with congestion control)
// a window that follows the measured loss. Everything runs on the connection's loop.

#include <cstdint>
#include <deque>

#include "core/common/buf/buffer.h"
#include "core/transport/internet/kcp/host.h"
#include "core/transport/internet/kcp/segment.h"

namespace norrix::transport::internet::kcp {

class SendingWorker {
 public:
  explicit SendingWorker(WorkerHost& host);
  ~SendingWorker() { Release(); }
  SendingWorker(const SendingWorker&) = delete;
  SendingWorker& operator=(const SendingWorker&) = delete;

  // Queues the buffer as the next data segment. False (the buffer stays with the caller) when
  // the worker is released or the window is full.
  bool Push(buf::Buffer& b);
  // Handles one acknowledgement received at clock time `now`.
  void ProcessSegment(uint32_t now, const AckSegment& ack, uint32_t rto);
  // Drops every segment below the peer's receiving next.
  void ProcessReceivingNext(uint32_t next);
  // One sending pass.
  void Flush(uint32_t now);
  // Congestion control: the loss rate of the last pass in percent.
  void OnPacketLoss(uint32_t rate);
  // Drops every queued segment; numbers and acknowledgement handling go on.
  void CloseWrite();
  // Drops every segment; the worker does nothing more.
  void Release();

  bool IsEmpty() const { return live_ == 0; }
  bool UpdateNecessary() const { return !IsEmpty(); }
  uint32_t FirstUnacknowledged() const { return first_unacknowledged_; }
  // Segments in the window (sent or not, not yet acknowledged).
  uint32_t Len() const { return live_; }
  uint32_t ControlWindow() const { return control_window_; }
  uint32_t RemoteNextNumber() const { return remote_next_number_; }
  // The segments sent and not acknowledged yet: what is in flight.
  uint32_t InFlight() const;

 private:
  // One entry of the window; acknowledged entries stay as holes until the front passes them, so
  // the window is always the consecutive numbers [front, next_number_).
  struct Entry {
    DataSegment seg;
    bool acked = false;
  };

  void Write(DataSegment& seg);
  void RemoveBefore(uint32_t n);
  bool Acknowledge(uint32_t n);
  void FastAcknowledge(uint32_t m, uint32_t rto);
  void FindFirstUnacknowledged();
  void PopAckedFront();
  void Pass(uint32_t now, uint32_t rto, uint32_t bound);

  WorkerHost& host_;
  std::deque<Entry> window_;
  uint32_t live_ = 0;
  uint32_t total_in_flight_size_ = 0;
  uint32_t first_unacknowledged_ = 0;
  uint32_t next_number_ = 0;
  uint32_t remote_next_number_ = 32;
  uint32_t control_window_;
  uint32_t window_size_;
  bool first_unacknowledged_updated_ = false;
  bool closed_ = false;
};

// a is before b in sequence-number order (across a wrap of the 32-bit numbers).
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace norrix::transport::internet::kcp
