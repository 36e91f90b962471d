/*
 * Turns arriving data segments into an in-order stream and a list of acknowledgements.
 * ProcessSegment puts a segment in the window slot given by its distance from next_number_ and
 * queues its acknowledgement. Reading takes filled slots off the front and moves next_number_ on,
 * which opens room at the far end. Flush writes the due acknowledgements through Write, which
 * stamps them with that same next_number_, so reading progress reaches the sender too.
 */
#include "core/transport/internet/kcp/receiving.h"

#include <algorithm>

namespace norrix::transport::internet::kcp {

void AckList::Add(uint32_t number, uint32_t timestamp, bool may_be_listed) {
  dirty_ = true;
  if (may_be_listed) {
    for (size_t i = 0; i < numbers_.size(); ++i) {
      if (numbers_[i] == number) {
        timestamps_[i] = timestamp;
        next_flush_[i] = 0;
        return;
      }
    }
  }
  timestamps_.push_back(timestamp);
  numbers_.push_back(number);
  next_flush_.push_back(0);
}

void AckList::Clear(uint32_t m) {
  size_t kept = 0;
  for (size_t i = 0; i < numbers_.size(); ++i) {
    if (numbers_[i] < m) continue;
    timestamps_[kept] = timestamps_[i];
    numbers_[kept] = numbers_[i];
    next_flush_[kept] = next_flush_[i];
    ++kept;
  }
  if (kept < numbers_.size()) {
    // A shortened list counts as a change, so the next Flush writes a segment even when no number
    // is due.
    dirty_ = true;
    timestamps_.resize(kept);
    numbers_.resize(kept);
    next_flush_.resize(kept);
  }
}

template <typename WriteFn>
void AckList::Flush(uint32_t now, uint32_t rto, WriteFn&& write) {
  candidates_.clear();
  AckSegment seg;
  seg.numbers.reserve(AckSegment::kMaxNumbers);
  // With rto 100 a number is repeated after 50 ticks; with rto 30 the half would be 15, so the
  // floor of 20 applies.
  const uint32_t repeat = std::max<uint32_t>(rto / 2, 20);
  for (size_t i = 0; i < numbers_.size(); ++i) {
    if (now < next_flush_[i]) {
      // Numbers not yet due ride along in the last segment if it has room. They cause no write by
      // themselves, and their next_flush_ stays as it was.
      if (candidates_.size() < AckSegment::kMaxNumbers) candidates_.push_back(numbers_[i]);
      continue;
    }
    seg.PutNumber(numbers_[i]);
    seg.PutTimestamp(timestamps_[i]);
    next_flush_[i] = now + repeat;
    if (seg.IsFull()) {
      write(seg);
      seg = AckSegment();
      seg.numbers.reserve(AckSegment::kMaxNumbers);
      dirty_ = false;
    }
  }
  if (dirty_ || !seg.IsEmpty()) {
    for (uint32_t n : candidates_) {
      if (seg.IsFull()) break;
      seg.PutNumber(n);
    }
    write(seg);
    dirty_ = false;
  }
}

ReceivingWorker::ReceivingWorker(WorkerHost& host)
    : host_(host), window_size_(GetReceivingInFlightSize(host.Settings())) {}

void ReceivingWorker::ProcessSegment(DataSegment seg) {
  // Unsigned subtraction lets one test cover both ends: with next_number_ 10, number 12 gives 2,
  // while the old number 8 wraps to 4294967294 and fails the window check.
  const uint32_t index = seg.number - next_number_;
  // Beyond the window, or already handed to the reader: dropped without an acknowledgement by
  // number (the receiving next of the next acknowledgement tells the sender about the latter).
  if (index >= window_size_) return;
  // Clearing comes before adding; the other way round, a segment numbered below its own
  // sending_next would lose its fresh acknowledgement.
  acks_.Clear(seg.sending_next);
  const bool duplicate = index < window_.size() && !window_[index].payload().IsNull();
  acks_.Add(seg.number, seg.timestamp, duplicate);
  if (duplicate) return;
  if (index >= window_.size()) window_.resize(index + 1);
  window_[index] = std::move(seg);
}

bool ReceivingWorker::IsDataAvailable() const {
  return !window_.empty() && !window_.front().payload().IsNull();
}

buf::MultiBuffer ReceivingWorker::ReadMultiBuffer() {
  if (left_over_.size() > 0) {
    buf::MultiBuffer out = std::move(left_over_);
    left_over_ = buf::MultiBuffer();
    return out;
  }
  buf::MultiBuffer mb;
  while (IsDataAvailable()) {
    mb.push_back(window_.front().Detach());
    window_.pop_front();
    ++next_number_;
  }
  return mb;
}

size_t ReceivingWorker::Read(std::span<uint8_t> dst) {
  buf::MultiBuffer mb = ReadMultiBuffer();
  if (mb.size() == 0) return 0;
  const int32_t n = buf::SplitBytes(mb, dst);
  left_over_ = std::move(mb);
  return static_cast<size_t>(n);
}

void ReceivingWorker::Write(AckSegment& ack) {
  ack.conv = host_.Conversation();
  ack.receiving_next = next_number_;
  // This is the first number ProcessSegment would refuse: next_number_ 10 with a window of 32
  // announces 42.
  ack.receiving_window = next_number_ + window_size_;
  ack.option = host_.GetState() == State::kLocalClosing ? OptionClose : 0;
  host_.Output(ack);
}

void ReceivingWorker::Flush(uint32_t now) {
  acks_.Flush(now, host_.RoundTrip().Timeout(), [this](AckSegment& a) { Write(a); });
}

size_t ReceivingWorker::Held() const {
  size_t n = 0;
  for (const DataSegment& s : window_) n += s.payload().IsNull() ? 0 : 1;
  return n;
}

void ReceivingWorker::Release() {
  left_over_.clear();
  window_.clear();
}

}  // namespace norrix::transport::internet::kcp
