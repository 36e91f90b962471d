#pragma once
// The receiving side of one mKCP connection: accepts the data segments that fall inside its
// window, keeps those that come out of order until the gap is filled, hands the payloads to the
// reader in number order, and acknowledges every accepted segment until the sender shows that it
// has seen the acknowledgement. Everything runs on the connection's loop.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/common/buf/multi_buffer.h"
#include "core/transport/internet/kcp/host.h"
#include "core/transport/internet/kcp/segment.h"

namespace norrix::transport::internet::kcp {

// The acknowledgements the sender has not seen yet, in arrival order.
class AckList {
 public:
  // Adds a received segment's number and timestamp, due at once. A number listed already is made
  // due again instead of listed twice, so repeated copies of one segment cannot grow the list.
  void Add(uint32_t number, uint32_t timestamp, bool may_be_listed);
  // Keeps only the numbers from m on.
  void Clear(uint32_t m);
  // Writes the acknowledgements due at `now` (see ReceivingWorker::Flush) through `write`.
  template <typename WriteFn>
  void Flush(uint32_t now, uint32_t rto, WriteFn&& write);
  size_t Len() const { return numbers_.size(); }

 private:
  std::vector<uint32_t> timestamps_;
  std::vector<uint32_t> numbers_;
  std::vector<uint32_t> next_flush_;
  std::vector<uint32_t> candidates_;
  bool dirty_ = false;
};

class ReceivingWorker {
 public:
  explicit ReceivingWorker(WorkerHost& host);
  ReceivingWorker(const ReceivingWorker&) = delete;
  ReceivingWorker& operator=(const ReceivingWorker&) = delete;

  // Takes the segment over.
  void ProcessSegment(DataSegment seg);
  // The sending next of a command-only segment.
  void ProcessSendingNext(uint32_t m) { acks_.Clear(m); }
  // What can be delivered in order, and left-over data first; empty when the next segment has
  // not arrived.
  buf::MultiBuffer ReadMultiBuffer();
  // Copies what can be delivered into dst and keeps the rest; the count.
  size_t Read(std::span<uint8_t> dst);
  bool IsDataAvailable() const;
  uint32_t NextNumber() const { return next_number_; }
  bool UpdateNecessary() const { return acks_.Len() > 0; }
  // Writes the acknowledgements that are due.
  void Flush(uint32_t now);
  // Gives back what the reader did not take and every segment held.
  void Release();

  uint32_t WindowSize() const { return window_size_; }
  // Segments held out of order or not yet read.
  size_t Held() const;

 private:
  void Write(AckSegment& ack);

  WorkerHost& host_;
  buf::MultiBuffer left_over_;
  // Slot i holds number next_number_ + i (a slot without payload is a gap).
  std::deque<DataSegment> window_;
  AckList acks_;
  uint32_t next_number_ = 0;
  uint32_t window_size_;
};

}  // namespace norrix::transport::internet::kcp
