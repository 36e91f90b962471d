#pragma once
// One mKCP conversation seen from one peer: towards the proxies an ordinary stream connection,
// towards the network the sending and receiving workers, the round-trip estimate, two updaters
// that drive all timed work, the closing state machine and the output of one datagram per
// segment. A connection lives on one event loop: its datagrams arrive there (Input), its timers
// fire there, and its users read and write there, so nothing in it takes a lock.

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/signal/notifier.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/kcp/config.h"
#include "core/transport/internet/kcp/host.h"
#include "core/transport/internet/kcp/io.h"
#include "core/transport/internet/kcp/receiving.h"
#include "core/transport/internet/kcp/sending.h"

namespace norrix::transport::internet::kcp {

// The shared errors of a passed deadline ("Read/Write timeout", its cause the transport's
// TimeoutError()) and of a connection already closed ("Connection closed.", its cause
// ClosedError()).
Error ErrIOTimeout();
Error ErrClosed();
// The error of a write in any state but Open ("io: read/write on closed pipe").
Error ErrClosedPipe();

struct ConnMetadata {
  net::Destination local_addr;
  net::Destination remote_addr;
  uint16_t conversation = 0;
};

// Runs an update function every interval while there is work, at most one run at a time.
class Updater {
 public:
  Updater(const Executor& ex, uint32_t interval_ms) : timer_(ex), interval_ms_(interval_ms) {}
  // `owner` keeps the callbacks' object alive; a run stops when it is gone.
  void Init(std::weak_ptr<void> owner, std::function<bool()> should_continue,
            std::function<bool()> should_terminate, std::function<void()> update);
  // Starts a run unless one exists.
  void WakeUp();
  uint32_t Interval() const { return interval_ms_; }
  // Applies from the next wait on.
  void SetInterval(uint32_t ms) { interval_ms_ = ms; }
  bool Running() const { return running_; }

 private:
  void Run();

  asio::steady_timer timer_;
  uint32_t interval_ms_;
  bool running_ = false;
  std::weak_ptr<void> owner_;
  std::function<bool()> should_continue_;
  std::function<bool()> should_terminate_;
  std::function<void()> update_;
};

class Connection final : public internet::Connection,
                         public buf::PollReader,
                         public WorkerHost,
                         public std::enable_shared_from_this<Connection> {
 public:
  // Milliseconds of the connection clock; null means real time since creation.
  using ClockFn = std::function<uint32_t()>;

  // Builds and starts a connection in state Open on `ex` (which must be the calling thread's
  // loop). `closer` runs once when the conversation terminates.
  static std::shared_ptr<Connection> New(Executor ex, ConnMetadata meta,
                                         std::unique_ptr<KCPPacketWriter> writer,
                                         std::function<void()> closer, Config config,
                                         ClockFn clock = nullptr);
  // Use New.
  Connection(Executor ex, ConnMetadata meta, std::unique_ptr<KCPPacketWriter> writer,
             std::function<void()> closer, Config config, ClockFn clock);
  ~Connection() override;

  // internet::Connection.
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override;
  buf::PollReader* Poller() override { return this; }
  Error Close() override;
  net::Destination LocalAddr() const override { return meta_.local_addr; }
  net::Destination RemoteAddr() const override { return meta_.remote_addr; }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  Executor GetExecutor() const override { return ex_; }

  // buf::PollReader.
  std::optional<Result<buf::MultiBuffer>> TryReadMultiBuffer() override;
  Awaitable<Error> WaitReadable() override;

  // Ends the conversation at once, without a goodbye (a half-open conversation that expired, a
  // listener that closes). On the connection's loop.
  void Abort();
  // The segments of one datagram.
  void Input(std::vector<Segment>& segments);
  // One flush of the updaters (timeouts, acknowledgements, data, pings).
  void Flush();

  // WorkerHost.
  uint16_t Conversation() const override { return meta_.conversation; }
  uint32_t Elapsed() const override;
  State GetState() const override { return state_; }
  const Config* Settings() const override { return &config_; }
  RoundTripInfo& RoundTrip() override { return rtt_; }
  void Output(const DataSegment& s) override { Send(s); }
  void Output(const AckSegment& s) override { Send(s); }
  void Output(const CmdOnlySegment& s) override { Send(s); }
  void Ping(uint32_t now, Command cmd) override;

  // Inspection for the listener and tests.
  SendingWorker& Sending() { return sending_; }
  ReceivingWorker& Receiving() { return receiving_; }
  uint32_t Mss() const { return mss_; }
  // Whether a data segment has arrived yet (a conversation opened by anything else is half-open).
  bool HasReceivedData() const { return received_data_; }
  // Datagram writes that failed (the segments are repeated as usual).
  uint64_t OutputErrors() const { return output_errors_; }

 private:
  void Start();
  // Sends what is due (acknowledgements, data the window allows) once the loop has taken the
  // rest of this turn's datagrams and writes, instead of at the next tick of the data updater.
  void FlushSoon();
  // A datagram the socket does not take now is lost like any other: data is resent when it falls
  // due and acknowledgements repeat, so the loop never waits (or sleeps to retry) here.
  template <typename S>
  void Send(const S& s) {
    if (Error err = writer_->Write(s)) ++output_errors_;
  }
  void SetState(State s);
  void Terminate();
  void HandleOption(SegmentOption option);
  // A connection is made on its loop's thread (the dial's or the listener's task).
  bool OnLoop() const { return std::this_thread::get_id() == owner_thread_; }
  Error CloseOnLoop();
  // Waits for a signal of `n`, at most 16 seconds or until the deadline; none also when the
  // limit passed without a deadline (the caller tries again).
  Awaitable<Error> WaitFor(signal::Notifier& n, TimePoint deadline);
  // Pushes as much of mb as the window takes, cutting buffers to the largest payload. What is
  // left stays in mb.
  void PushAll(buf::MultiBuffer& mb, bool& pushed);

  Executor ex_;
  std::thread::id owner_thread_;
  ConnMetadata meta_;
  std::unique_ptr<KCPPacketWriter> writer_;
  std::function<void()> closer_;
  TimePoint read_deadline_{};
  TimePoint write_deadline_{};
  Clock::time_point created_;
  ClockFn clock_;
  signal::Notifier data_input_;
  signal::Notifier data_output_;
  Config config_;
  State state_ = State::kOpen;
  uint32_t state_begin_time_ = 0;
  uint32_t last_incoming_time_ = 0;
  uint32_t last_ping_time_ = 0;
  uint32_t mss_;
  RoundTripInfo rtt_;
  ReceivingWorker receiving_;
  SendingWorker sending_;
  Updater data_updater_;
  Updater ping_updater_;
  bool received_data_ = false;
  bool flush_pending_ = false;
  uint64_t output_errors_ = 0;
};

}  // namespace norrix::transport::internet::kcp
