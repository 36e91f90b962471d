/*
 * Runs one mKCP connection on its executor: a state machine from open to terminated around a
 * sending and a receiving half. Writers cut their data into segments and push them to the sending
 * half; Input hands arriving segments to the halves and signals the two notifiers that blocked
 * readers and writers wait on. Two updaters call Flush, one at the TTI while there is work, the
 * other at a slow pace until the connection is terminated. Closing is a timed exchange with the
 * peer, so the state decides what reads, writes and flushes still do.
 */
#include "core/transport/internet/kcp/connection.h"

#include <algorithm>
#include <cstdlib>

#include "core/common/log/log.h"

namespace norrix::transport::internet::kcp {

namespace {

bool Debugging() { return log::Enabled(log::Severity::kDebug); }

// Both are in milliseconds, like the values of Elapsed they are compared with.
constexpr uint32_t kIdleTimeout = 30000;
constexpr uint32_t kPingInterval = 3000;

}  // namespace

// The base error is what lets callers recognise a timeout by its cause, whatever the message says.
Error ErrIOTimeout() {
  static const Error err = newError("Read/Write timeout").AtInfo().Base(TimeoutError());
  return err;
}

Error ErrClosed() {
  static const Error err = newError("Connection closed.").AtInfo().Base(ClosedError());
  return err;
}

Error ErrClosedPipe() {
  static const Error err = newError("io: read/write on closed pipe").AtInfo();
  return err;
}

// Smooths a round-trip sample into the retransmission timeout. With min_rtt_ at 50, a first sample
// of 100 gives srtt_ 100, variation_ 50, rto 300 and rto_ 375; a second of 180 gives variation_
// 57, srtt_ 110, rto 338 and rto_ 422. The cap of 10000 comes before the 5/4 margin, so rto_ can
// reach 12500.
void RoundTripInfo::Update(uint32_t r, uint32_t t) {
  // An unsigned time difference lands in this upper half when the earlier time is the greater one;
  // such a sample would ruin the average.
  if (r > 0x7FFFFFFFu) return;
  if (srtt_ == 0) {
    srtt_ = r;
    variation_ = r / 2;
  } else {
    const uint32_t delta = r > srtt_ ? r - srtt_ : srtt_ - r;
    variation_ = (delta + 3 * variation_) / 4;
    srtt_ = (r + 7 * srtt_) / 8;
    if (srtt_ < min_rtt_) srtt_ = min_rtt_;
  }
  uint32_t rto = min_rtt_ < 4 * variation_ ? srtt_ + 4 * variation_ : srtt_ + variation_;
  if (rto > 10000) rto = 10000;
  rto_ = 5 * rto / 4;
  updated_ = t;
}

void RoundTripInfo::UpdatePeerRTO(uint32_t v, uint32_t t) {
  if (t - updated_ < 3000) return;
  rto_ = v;
  updated_ = t;
}

// The owner is held weakly because the updater is a member of it: a strong pointer here would keep
// the connection alive for ever.
void Updater::Init(std::weak_ptr<void> owner, std::function<bool()> should_continue,
                   std::function<bool()> should_terminate, std::function<void()> update) {
  owner_ = std::move(owner);
  should_continue_ = std::move(should_continue);
  should_terminate_ = std::move(should_terminate);
  update_ = std::move(update);
}

// Starts the loop unless it already runs, so callers may wake it as often as they like without
// stacking timers. Run is posted, not called, so no update happens inside the caller.
void Updater::WakeUp() {
  if (running_ || !update_) return;
  running_ = true;
  // A run keeps its connection alive: a connection closed and dropped by its user still drains
  // its queue and says goodbye to its peer.
  asio::post(timer_.get_executor(), [this, keep = owner_.lock()] {
    if (keep) Run();
  });
}

// Checks the conditions before each update and re-arms itself. Clearing running_ on the way out is
// what lets a later WakeUp start the loop again. The interval is read at each arming, so a change
// takes effect from the next one.
void Updater::Run() {
  if (should_terminate_() || !should_continue_()) {
    running_ = false;
    return;
  }
  update_();
  timer_.expires_after(std::chrono::milliseconds(interval_ms_));
  timer_.async_wait([this, keep = owner_.lock()](const boost::system::error_code&) {
    if (keep) Run();
  });
}

// Start needs shared_from_this, which works only once a shared_ptr owns the object; that is why it
// is not part of the constructor.
std::shared_ptr<Connection> Connection::New(Executor ex, ConnMetadata meta,
                                            std::unique_ptr<KCPPacketWriter> writer,
                                            std::function<void()> closer, Config config,
                                            ClockFn clock) {
  auto conn = std::make_shared<Connection>(std::move(ex), std::move(meta), std::move(writer),
                                           std::move(closer), std::move(config), std::move(clock));
  conn->Start();
  return conn;
}

// The config must have passed CheckConfig, or mss_ wraps to a huge value: an MTU of 1350 with a
// writer overhead of 6 leaves 1350 - 6 - 18 = 1326 payload bytes. mss_ reads config_ and writer_,
// so both must stay declared before it in the class.
Connection::Connection(Executor ex, ConnMetadata meta, std::unique_ptr<KCPPacketWriter> writer,
                       std::function<void()> closer, Config config, ClockFn clock)
    : ex_(std::move(ex)),
      owner_thread_(std::this_thread::get_id()),
      meta_(std::move(meta)),
      writer_(std::move(writer)),
      closer_(std::move(closer)),
      created_(Clock::now()),
      clock_(std::move(clock)),
      config_(std::move(config)),
      mss_(GetMTUValue(&config_) - static_cast<uint32_t>(writer_->Overhead()) -
           kDataSegmentOverhead),
      rtt_(GetTTIValue(&config_)),
      receiving_(*this),
      sending_(*this),
      data_updater_(ex_, GetTTIValue(&config_)),
      ping_updater_(ex_, 5000) {
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(
        newError("#", meta_.conversation, " creating connection to ", meta_.remote_addr.String()));
  }
}

Connection::~Connection() {
  // Still set only if Terminate has not run, so the closer is called once at most.
  if (closer_) closer_();
  receiving_.Release();
  sending_.Release();
}

// The callbacks hold a bare `this`; the updaters lock the owner around each run, which keeps it
// valid. The data updater stops at kTerminating, so from there the ping updater alone drives Flush
// and the terminate commands.
void Connection::Start() {
  std::weak_ptr<void> owner = shared_from_this();
  data_updater_.Init(
      owner,
      [this] {
        return state_ != State::kTerminating && state_ != State::kTerminated &&
               (sending_.UpdateNecessary() || receiving_.UpdateNecessary());
      },
      [this] { return state_ == State::kTerminating || state_ == State::kTerminated; },
      [this] { Flush(); });
  ping_updater_.Init(
      owner, [this] { return state_ != State::kTerminated; },
      [this] { return state_ == State::kTerminated; }, [this] { Flush(); });
  ping_updater_.WakeUp();
}

// Merges the pushes and segments of one burst into a single early flush instead of waiting for the
// next TTI. The flag is cleared before flushing so that work arriving later can ask for another
// one.
void Connection::FlushSoon() {
  data_updater_.WakeUp();
  if (flush_pending_) return;
  flush_pending_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flush_pending_ = false;
    if (self->state_ == State::kTerminating || self->state_ == State::kTerminated) return;
    const uint32_t now = self->Elapsed();
    self->receiving_.Flush(now);
    self->sending_.Flush(now);
  });
}

// The millisecond count wraps after about 49.7 days; times are therefore compared by unsigned
// subtraction, which stays right across the wrap.
uint32_t Connection::Elapsed() const {
  if (clock_) return clock_();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_).count());
}

void Connection::SetState(State s) {
  const uint32_t now = Elapsed();
  state_begin_time_ = now;
  state_ = s;
  if (Debugging()) {
    errors::WriteToLog(
        newError("#", meta_.conversation, " entering state ", static_cast<int32_t>(s), " at ", now)
            .AtDebug());
  }
  // kLocalClosing has no case here, as its queue still has to drain. The terminating states speed
  // the ping updater up from 5000 to 1000 ms.
  switch (s) {
    case State::kPeerClosing:
      sending_.CloseWrite();
      break;
    case State::kTerminating:
    case State::kPeerTerminating:
      sending_.CloseWrite();
      ping_updater_.SetInterval(1000);
      break;
    case State::kTerminated:
      sending_.CloseWrite();
      data_updater_.WakeUp();
      ping_updater_.WakeUp();
      // Posted because Input and Flush change the state midway and may go on using both halves,
      // which Terminate releases.
      asio::post(ex_, [self = shared_from_this()] { self->Terminate(); });
      break;
    default:
      break;
  }
}

void Connection::Terminate() {
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("#", meta_.conversation, " terminating connection to ",
                                meta_.remote_addr.String()));
  }
  data_input_.Signal();
  data_output_.Signal();
  if (closer_) {
    // Moved out and cleared before the call, so neither a nested call nor the destructor can run
    // it a second time.
    auto closer = std::move(closer_);
    closer_ = nullptr;
    closer();
  }
  sending_.Release();
  receiving_.Release();
}

// From another thread this returns success at once, and the result of the real close is dropped.
Error Connection::Close() {
  if (!OnLoop()) {
    // The connection belongs to its loop: the close happens there.
    asio::post(ex_, [self = shared_from_this()] { self->Close(); });
    return {};
  }
  return CloseOnLoop();
}

// Skips the closing exchange: queued data is not drained and no terminate command is sent.
void Connection::Abort() {
  if (state_ != State::kTerminated) SetState(State::kTerminated);
}

// An open connection goes to kLocalClosing to drain first. If the peer has begun to close, it goes
// straight to kTerminating, and if the peer is already terminating, to kTerminated. In any other
// state the close was made before, and ErrClosed is returned.
Error Connection::CloseOnLoop() {
  data_input_.Signal();
  data_output_.Signal();
  switch (state_) {
    case State::kOpen:
      SetState(State::kLocalClosing);
      break;
    case State::kPeerClosing:
      SetState(State::kTerminating);
      break;
    case State::kPeerTerminating:
      SetState(State::kTerminated);
      break;
    default:
      return ErrClosed();
  }
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(
        newError("#", meta_.conversation, " closing connection to ", meta_.remote_addr.String()));
  }
  // The queue drains with the data updater.
  data_updater_.WakeUp();
  return {};
}

// A wait in progress keeps the deadline it started with; the new one counts from the reader's next
// wait, at most 16 seconds later. A default TimePoint means no deadline.
Error Connection::SetReadDeadline(TimePoint t) {
  if (state_ != State::kOpen) return ErrClosed();
  read_deadline_ = t;
  return {};
}

Error Connection::SetWriteDeadline(TimePoint t) {
  if (state_ != State::kOpen) return ErrClosed();
  write_deadline_ = t;
  return {};
}

// Success does not mean a signal came: a wait is cut at 16 seconds and then returns without error,
// so callers must loop and test their condition again. With a deadline 20 seconds away, the first
// wait ends quietly after 16 and the second, of 4, reports the timeout.
Awaitable<Error> Connection::WaitFor(signal::Notifier& n, TimePoint deadline) {
  if (n.TryTake()) co_return Error{};
  signal::Duration limit = std::chrono::seconds(16);
  if (deadline != TimePoint{}) {
    const auto now = Clock::now();
    if (now >= deadline) co_return ErrIOTimeout();
    limit = std::min<signal::Duration>(limit, deadline - now);
  }
  Error err = co_await n.Wait({.timeout = limit});
  if (err) {
    if (errors::Cause(err) != signal::ErrWaitTimeout()) co_return err;
    if (deadline != TimePoint{} && Clock::now() >= deadline) co_return ErrIOTimeout();
  }
  co_return Error{};
}

// Returns nullopt when there is nothing yet and the caller should wait. The order matters: a local
// close ends reading at once, while a terminating peer ends it only after the buffered data has
// been handed out. An expired deadline likewise never hides data already received.
std::optional<Result<buf::MultiBuffer>> Connection::TryReadMultiBuffer() {
  if (state_ == State::kLocalClosing || state_ == State::kTerminating ||
      state_ == State::kTerminated) {
    return Result<buf::MultiBuffer>(std::unexpected(buf::EndOfStream()));
  }
  buf::MultiBuffer mb = receiving_.ReadMultiBuffer();
  if (mb.size() > 0) {
    // The window moved: the peer learns it with the next acknowledgement.
    data_updater_.WakeUp();
    return Result<buf::MultiBuffer>(std::move(mb));
  }
  if (state_ == State::kPeerTerminating) {
    return Result<buf::MultiBuffer>(std::unexpected(buf::EndOfStream()));
  }
  if (read_deadline_ != TimePoint{} && Clock::now() >= read_deadline_) {
    return Result<buf::MultiBuffer>(std::unexpected(ErrIOTimeout()));
  }
  return std::nullopt;
}

Awaitable<Error> Connection::WaitReadable() {
  co_return co_await WaitFor(data_input_, read_deadline_);
}

Awaitable<Result<buf::MultiBuffer>> Connection::ReadMultiBuffer() {
  for (;;) {
    auto got = TryReadMultiBuffer();
    if (got) co_return std::move(*got);
    Error err = co_await WaitFor(data_input_, read_deadline_);
    if (err) co_return std::unexpected(err);
  }
}

Awaitable<buf::IoResult> Connection::Read(std::span<uint8_t> dst) {
  for (;;) {
    if (state_ == State::kLocalClosing || state_ == State::kTerminating ||
        state_ == State::kTerminated) {
      co_return buf::IoResult{0, buf::EndOfStream()};
    }
    const size_t n = receiving_.Read(dst);
    if (n > 0) {
      data_updater_.WakeUp();
      co_return buf::IoResult{n, {}};
    }
    Error err = co_await WaitFor(data_input_, read_deadline_);
    if (err) co_return buf::IoResult{0, err};
  }
}

// Queues as much of `mb` as the sending window takes and leaves the rest in it, in order. With
// mss_ at 1326, a buffer of 3000 bytes becomes pieces of 1326, 1326 and 348; if only the first
// fits, 1674 bytes remain.
void Connection::PushAll(buf::MultiBuffer& mb, bool& pushed) {
  size_t i = 0;
  for (; i < mb.size(); ++i) {
    buf::Buffer& b = mb[i];
    while (b.Len() > 0) {
      if (static_cast<uint32_t>(b.Len()) <= mss_) {
        if (!sending_.Push(b)) break;
        pushed = true;
        break;
      }
      // Cut the first mss bytes off into a buffer of their own.
      buf::Buffer piece = buf::New();
      piece.Write(b.BytesTo(static_cast<int32_t>(mss_)));
      // `b` is advanced only after a successful push, so a refused piece can be dropped: its bytes
      // are still in `b`.
      if (!sending_.Push(piece)) break;
      pushed = true;
      b.Advance(static_cast<int32_t>(mss_));
    }
    if (!b.IsNull() && b.Len() > 0) break;  // the window is full
  }
  // Forget what went out (pushed buffers are null, empty ones carry nothing).
  buf::MultiBuffer rest;
  for (size_t j = i; j < mb.size(); ++j) {
    if (!mb[j].IsNull() && mb[j].Len() > 0) rest.push_back(std::move(mb[j]));
  }
  mb = std::move(rest);
}

// Returns nullopt when the window filled up; `mb` then holds just the unsent rest and is to be
// passed again. On a connection that is not open the data is discarded.
std::optional<Error> Connection::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  if (state_ != State::kOpen) {
    mb.clear();
    return ErrClosedPipe();
  }
  bool pushed = false;
  PushAll(mb, pushed);
  if (pushed) FlushSoon();
  if (mb.size() == 0) return Error{};
  return std::nullopt;
}

Awaitable<Error> Connection::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (;;) {
    if (state_ != State::kOpen) co_return ErrClosedPipe();
    bool pushed = false;
    PushAll(mb, pushed);
    if (pushed) FlushSoon();
    if (mb.size() == 0) co_return Error{};
    Error err = co_await WaitFor(data_output_, write_deadline_);
    if (err) co_return err;
  }
}

// On an error the count is 0 even if some pieces were already queued, so 0 does not prove that
// nothing goes out.
Awaitable<buf::IoResult> Connection::Write(std::span<const uint8_t> src) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, src);
  Error err = co_await WriteMultiBuffer(std::move(mb));
  if (err) co_return buf::IoResult{0, err};
  co_return buf::IoResult{src.size(), {}};
}

// Repeats are harmless: once the first close option has moved the state, later ones match neither
// branch.
void Connection::HandleOption(SegmentOption option) {
  if ((option & OptionClose) == 0) return;
  if (state_ == State::kOpen) {
    SetState(State::kPeerClosing);
  } else if (state_ == State::kLocalClosing) {
    SetState(State::kTerminating);
  }
}

void Connection::Input(std::vector<Segment>& segments) {
  const uint32_t now = Elapsed();
  last_incoming_time_ = now;
  for (Segment& s : segments) {
    // The first segment of another conversation ends the batch; those behind it are not looked at.
    if (kcp::Conversation(s) != meta_.conversation) break;
    if (auto* d = std::get_if<DataSegment>(&s)) {
      HandleOption(d->option);
      received_data_ = true;
      receiving_.ProcessSegment(std::move(*d));
      if (receiving_.IsDataAvailable()) data_input_.Signal();
      FlushSoon();
    } else if (auto* a = std::get_if<AckSegment>(&s)) {
      HandleOption(a->option);
      sending_.ProcessSegment(now, *a, rtt_.Timeout());
      // An acknowledgement may have freed room in the sending window, so a blocked writer gets to
      // try again.
      data_output_.Signal();
      FlushSoon();
    } else {
      auto& c = std::get<CmdOnlySegment>(s);
      HandleOption(c.option);
      if (c.cmd == CommandTerminate) {
        // Runs after HandleOption, so one segment can move the state twice: a terminate command
        // that also carries the close option takes kLocalClosing to kTerminating and then to
        // kTerminated.
        switch (state_) {
          case State::kOpen:
          case State::kPeerClosing:
            SetState(State::kPeerTerminating);
            break;
          case State::kLocalClosing:
            SetState(State::kTerminating);
            break;
          case State::kTerminating:
            SetState(State::kTerminated);
            break;
          default:
            break;
        }
      }
      if (c.option == OptionClose || c.cmd == CommandTerminate) {
        data_input_.Signal();
        data_output_.Signal();
      }
      // These fields are the peer's counterparts of what Ping fills in, so acknowledgement and
      // window progress continue even if the segments that first carried them were lost.
      sending_.ProcessReceivingNext(c.receiving_next);
      receiving_.ProcessSendingNext(c.sending_next);
      rtt_.UpdatePeerRTO(c.peer_rto, now);
    }
  }
}

// The checks are ordered so that one call can pass through several states: an open connection idle
// for 30000 ms is closed here and, with an empty queue, moves on to kTerminating and sends its
// first terminate command at once.
void Connection::Flush() {
  const uint32_t now = Elapsed();
  if (state_ == State::kTerminated) return;
  if (state_ == State::kOpen && now - last_incoming_time_ >= kIdleTimeout) Close();
  if (state_ == State::kLocalClosing && sending_.IsEmpty()) SetState(State::kTerminating);
  if (state_ == State::kTerminating) {
    if (Debugging()) {
      errors::WriteToLog(newError("#", meta_.conversation, " sending terminating cmd.").AtDebug());
    }
    Ping(now, CommandTerminate);
    if (now - state_begin_time_ > 8000) SetState(State::kTerminated);
    return;
  }
  if (state_ == State::kPeerTerminating && now - state_begin_time_ > 4000) {
    SetState(State::kTerminating);
  }
  // Limits the draining, so a peer that stops acknowledging cannot hold the connection in
  // kLocalClosing.
  if (state_ == State::kLocalClosing && now - state_begin_time_ > 15000) {
    SetState(State::kTerminating);
  }
  receiving_.Flush(now);
  sending_.Flush(now);
  // Any arriving segment resets the peer's idle time, so pings keep a quiet connection open. When
  // only the ping updater runs, they go out every 5000 ms, since Flush is not called more often.
  if (now - last_ping_time_ >= kPingInterval) Ping(now, CommandPing);
}

void Connection::Ping(uint32_t now, Command cmd) {
  CmdOnlySegment c;
  c.conv = meta_.conversation;
  c.cmd = cmd;
  c.receiving_next = receiving_.NextNumber();
  c.sending_next = sending_.FirstUnacknowledged();
  c.peer_rto = rtt_.Timeout();
  // Tells the peer, while the queue drains, that this side is closing; an open peer then enters
  // kPeerClosing.
  c.option = state_ == State::kLocalClosing ? OptionClose : 0;
  Output(c);
  last_ping_time_ = now;
}

}  // namespace norrix::transport::internet::kcp
