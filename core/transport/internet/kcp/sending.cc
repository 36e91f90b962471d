/*
 * Holds outgoing segments in a window of consecutive numbers from Push until the peer acknowledges
 * them. Flush works out how far it may send and Pass transmits what is new or overdue below that
 * bound, then reports the loss rate to the congestion window. Acknowledgements come back through
 * ProcessSegment, which turns entries into holes, moves the front past them and brings forward the
 * resending of segments that were overtaken. The front's number travels in outgoing segments as
 * sending_next.
 */
#include "core/transport/internet/kcp/sending.h"

namespace norrix::transport::internet::kcp {

SendingWorker::SendingWorker(WorkerHost& host)
    : host_(host),
      control_window_(GetSendingInFlightSize(host.Settings())),
      window_size_(GetSendingBufferSize(host.Settings())) {}

bool SendingWorker::Push(buf::Buffer& b) {
  if (closed_ || live_ > window_size_) return false;
  Entry e;
  e.seg.number = next_number_++;
  e.seg.SetData(std::move(b));
  window_.push_back(std::move(e));
  ++live_;
  return true;
}

void SendingWorker::Write(DataSegment& seg) {
  seg.conv = host_.Conversation();
  // Filled in at each transmission, because the front may have moved since the last one; the peer
  // drops its acknowledgements below this number.
  seg.sending_next = first_unacknowledged_;
  seg.option = host_.GetState() == State::kLocalClosing ? OptionClose : 0;
  host_.Output(seg);
}

void SendingWorker::PopAckedFront() {
  while (!window_.empty() && window_.front().acked) window_.pop_front();
}

void SendingWorker::FindFirstUnacknowledged() {
  // An empty window means that nothing numbered so far is outstanding, so the front is the number
  // the next Push will use.
  const uint32_t first = window_.empty() ? next_number_ : window_.front().seg.number;
  if (first != first_unacknowledged_) {
    first_unacknowledged_ = first;
    first_unacknowledged_updated_ = true;
  }
}

void SendingWorker::RemoveBefore(uint32_t n) {
  while (!window_.empty() && SeqBefore(window_.front().seg.number, n)) {
    // Holes left live_ when they were acknowledged; subtracting them again would make the count
    // too low.
    if (!window_.front().acked) --live_;
    window_.pop_front();
  }
  PopAckedFront();
  FindFirstUnacknowledged();
}

void SendingWorker::ProcessReceivingNext(uint32_t next) {
  if (closed_) return;
  RemoveBefore(next);
}

bool SendingWorker::Acknowledge(uint32_t n) {
  if (SeqBefore(n, first_unacknowledged_) || !SeqBefore(n, next_number_)) return false;
  if (window_.empty()) return false;
  // Numbers are consecutive, so the distance from the front is the index. A number before the
  // front wraps to a huge value and fails the size check.
  const uint32_t index = n - window_.front().seg.number;
  if (index >= window_.size()) return false;
  Entry& e = window_[index];
  if (e.acked) return false;
  if (total_in_flight_size_ > 0) --total_in_flight_size_;
  e.acked = true;
  // The payload goes at once, but the entry stays as a hole so that the indexes of later entries
  // remain right.
  e.seg.Release();
  --live_;
  PopAckedFront();
  FindFirstUnacknowledged();
  return true;
}

void SendingWorker::FastAcknowledge(uint32_t m, uint32_t rto) {
  const uint32_t step = rto / 3;
  for (Entry& e : window_) {
    if (!SeqBefore(e.seg.number, m)) break;
    if (e.acked) continue;
    // With rto 300, a sent segment due at 1000 becomes due at 900. Segments not sent yet have no
    // resend time to move.
    if (e.seg.transmit > 0 && e.seg.timeout > step) e.seg.timeout -= step;
  }
}

void SendingWorker::ProcessSegment(uint32_t now, const AckSegment& ack, uint32_t rto) {
  if (closed_) return;
  if (SeqBefore(remote_next_number_, ack.receiving_window)) {
    remote_next_number_ = ack.receiving_window;
  }
  RemoveBefore(ack.receiving_next);
  if (ack.numbers.empty()) return;
  uint32_t max_number = 0;
  bool max_found = false;
  bool any = false;
  for (uint32_t n : ack.numbers) {
    const bool found = Acknowledge(n);
    if (!any || n > max_number) {
      any = true;
      max_number = n;
      max_found = found;
    }
  }
  if (max_found) {
    FastAcknowledge(max_number, rto);
    if (now - ack.timestamp < 10000) host_.RoundTrip().Update(now - ack.timestamp, now);
  }
}

uint32_t SendingWorker::InFlight() const {
  uint32_t n = 0;
  for (const Entry& e : window_) {
    if (!e.acked && e.seg.transmit > 0) ++n;
  }
  return n;
}

void SendingWorker::Pass(uint32_t now, uint32_t rto, uint32_t bound) {
  uint32_t lost = 0;
  uint32_t written = 0;
  for (Entry& e : window_) {
    // The bound is a sequence number: nothing at or after it goes out in this pass, so the
    // segments in flight never exceed the window the bound was made from.
    if (!SeqBefore(e.seg.number, bound)) break;
    if (e.acked) continue;
    DataSegment& seg = e.seg;
    // A due time in the future wraps: now 1000 and timeout 1200 give 4294967096, so the segment
    // waits, while timeout 900 gives 100 and it goes out.
    if (now - seg.timeout >= 0x7FFFFFFFu) continue;  // not due yet
    if (seg.transmit > 0) {
      ++lost;
    } else {
      ++total_in_flight_size_;
    }
    seg.timeout = now + rto;
    seg.timestamp = now;
    ++seg.transmit;
    Write(seg);
    ++written;
  }
  if (written > 0 && total_in_flight_size_ != 0) {
    OnPacketLoss(lost * 100 / total_in_flight_size_);
  }
}

void SendingWorker::Flush(uint32_t now) {
  if (closed_) return;
  const Config* config = host_.Settings();
  // The nearest of up to three limits wins. With the front at 100, a capacity of 64, a remote
  // limit of 140 and a control window of 32, the candidates are 164, 140 and 132, so sending stops
  // before 132.
  uint32_t bound = first_unacknowledged_ + GetSendingInFlightSize(config);
  if (SeqBefore(remote_next_number_, bound)) bound = remote_next_number_;
  if (config != nullptr && config->congestion() &&
      SeqBefore(first_unacknowledged_ + control_window_, bound)) {
    bound = first_unacknowledged_ + control_window_;
  }
  if (!window_.empty()) {
    Pass(now, host_.RoundTrip().Timeout(), bound);
    first_unacknowledged_updated_ = false;
  }
  const bool updated = first_unacknowledged_updated_;
  first_unacknowledged_updated_ = false;
  // With an empty window no data segment carries the new front to the peer, so a ping does.
  if (updated) host_.Ping(now, CommandPing);
}

void SendingWorker::OnPacketLoss(uint32_t rate) {
  const Config* config = host_.Settings();
  if (config == nullptr || !config->congestion() || host_.RoundTrip().Timeout() == 0) return;
  // From a window of 32, a rate of 15 or more gives 24 and a rate of 5 or less gives 40; rates in
  // between leave it alone.
  if (rate >= 15) {
    control_window_ = 3 * control_window_ / 4;
  } else if (rate <= 5) {
    control_window_ += control_window_ / 4;
  }
  if (control_window_ < 16) control_window_ = 16;
  const uint32_t ceiling = 2 * GetSendingInFlightSize(config);
  // The ceiling is applied last, so it wins over the floor of 16 when the configured capacity is
  // very small.
  if (control_window_ > ceiling) control_window_ = ceiling;
}

void SendingWorker::CloseWrite() {
  window_.clear();
  live_ = 0;
}

void SendingWorker::Release() {
  CloseWrite();
  closed_ = true;
}

}  // namespace norrix::transport::internet::kcp
