/*
 * Carries many sessions over one multiplexed connection, from the side that opens them.
 * ClientManager asks its picker for a worker and hands it the session; the picker reuses a worker
 * with room or has the factory create one, which joins worker and proxy through two pipes. In the
 * worker each session gets a FetchInput task that sends its data as frames, while a single
 * FetchOutput task handles the frames coming back. Closing done_ ends the worker: Monitor wakes
 * and shuts the sessions and the link.
 */
#include "core/common/mux/client.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/log/log.h"
#include "core/common/mux/frame.h"
#include "core/common/mux/marker.h"
#include "core/common/mux/receiver.h"
#include "core/common/mux/writer.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::mux {

namespace {

namespace pipe = transport::pipe;

constexpr int kDispatchTries = 16;
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);
constexpr auto kCleanupInterval = std::chrono::seconds(30);
constexpr int32_t kConnectionPipeLimit = 65536;

Executor HereOrAnyLoop() { return task::CurrentLoop().value_or(task::DefaultLoops().Next()); }

void LogInfo(Error err, session::ID id) {
  if (log::Enabled(errors::WrappingSeverity(log::Severity::kInfo, err))) {
    errors::WriteToLog(err, id);
  }
}

}  // namespace

// ---- ClientWorker ----

ClientWorker::ClientWorker(transport::Link link, ClientStrategy strategy, Executor ex,
                           Duration idle_check)
    : link_(std::move(link)), strategy_(strategy), ex_(std::move(ex)), idle_check_(idle_check) {}

// Construction and start are separate because Spawn calls shared_from_this, which works only once
// a shared_ptr owns the worker.
std::shared_ptr<ClientWorker> ClientWorker::Start(transport::Link link, ClientStrategy strategy,
                                                  Executor ex, Duration idle_check) {
  auto w = std::make_shared<ClientWorker>(std::move(link), strategy, std::move(ex), idle_check);
  w->Spawn(w->FetchOutput());
  w->Spawn(w->Monitor());
  return w;
}

// The completion handler holds a reference, so the worker outlives each task that uses its
// members. An exception ends only that task and is logged here.
void ClientWorker::Spawn(Awaitable<void> task) {
  asio::co_spawn(ex_, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
    if (e) errors::WriteToLog(newError("multiplexed connection task failed").AtError());
  });
}

bool ClientWorker::IsClosing() const {
  return strategy_.max_connection != 0 && TotalConnections() >= strategy_.max_connection;
}

bool ClientWorker::IsFull() const {
  return IsClosing() || Closed() ||
         (strategy_.max_concurrency != 0 && ActiveConnections() >= strategy_.max_concurrency);
}

bool ClientWorker::Dispatch(session::Context ctx, transport::Link link) {
  if (IsFull()) return false;
  std::shared_ptr<session::Outbound> outbound = session::OutboundFromContext(ctx);
  if (!outbound) return false;
  const protocol::TransferType type = outbound->target.network == net::Network::UDP
                                          ? protocol::TransferType::kPacket
                                          : protocol::TransferType::kStream;
  // IsFull was only a first look: another thread can take the last place in between, so the limit
  // is passed again and null means refused. ClientManager passes a copy of its link, so these
  // moves leave the original for its next try.
  std::shared_ptr<Session> s = sessions_.Allocate(strategy_.max_concurrency, std::move(link.reader),
                                                  std::move(link.writer), type);
  if (!s) return false;
  // The session may come from another loop: its frames are sent from the worker's.
  Spawn(FetchInput(std::move(ctx), std::move(s), outbound->target));
  return true;
}

Awaitable<void> ClientWorker::FetchInput(session::Context ctx, std::shared_ptr<Session> s,
                                         net::Destination target) {
  const session::ID id = session::ExportIDToError(ctx);
  Writer w(s->ID(), target, link_.writer, s->transfer_type);
  LogInfo(newError("dispatching request to ", target.String()), id);

  // The New frame carries the first data when some comes soon, and goes out alone otherwise.
  Error err = co_await buf::CopyOnceTimeout(*s->input, w, kFirstPayloadWait);
  // An input at its end, one that timed out and one that has no timed read all lead to an empty
  // write, which sends the New frame by itself. `ended` is kept apart because err is overwritten,
  // and it later skips the copy loop.
  const Error cause = errors::Cause(err);
  const bool ended = err && cause == buf::EndOfStream();
  if (err && (ended || cause == buf::ReadTimeoutError() || cause == buf::NotTimeoutReaderError())) {
    err = co_await w.WriteMultiBuffer({});
  }
  if (err) {
    LogInfo(newError("failed to write first payload").Base(err), id);
    w.SetError();
    pipe::CloseError(s->input);
  } else if (!ended) {
    err = co_await buf::Copy(*s->input, w);
    if (err) {
      LogInfo(newError("failed to fetch all input").Base(err), id);
      w.SetError();
      pipe::CloseError(s->input);
    }
  }
  co_await w.Close();
  s->Close();
}

Awaitable<void> ClientWorker::FetchOutput() {
  const Receiver rcv{
      .sessions = &sessions_,
      .reader = std::make_shared<buf::BufferedReader>(link_.reader),
      .conn = link_.writer,
      .write_failed = "failed to write to downstream. closing session ",
  };
  for (;;) {
    Result<FrameMetadata> meta = co_await ReadMetadata(*rcv.reader);
    if (!meta) {
      if (errors::Cause(meta.error()) != buf::EndOfStream()) {
        LogInfo(newError("failed to read metadata").Base(meta.error()), 0);
      }
      break;
    }
    // Statuses from kNew to kKeepAlive go on; another value ends the loop and with it the whole
    // connection, not just one session.
    if (meta->status < static_cast<uint8_t>(SessionStatus::kNew) ||
        meta->status > static_cast<uint8_t>(SessionStatus::kKeepAlive)) {
      errors::WriteToLog(newError("unknown status: ", meta->status).AtError());
      break;
    }
    Error err;
    if (meta->Is(SessionStatus::kNew)) {
      // Sessions are opened from this side only: a New frame's data goes nowhere.
      err = co_await rcv.Drain();
    } else {
      err = co_await rcv.Handle(*meta);
    }
    if (err) {
      LogInfo(newError("failed to process data").Base(err), 0);
      break;
    }
  }
  done_.Close();
}

Awaitable<void> ClientWorker::Monitor() {
  for (;;) {
    // No error means done_ was closed; an error means idle_check_ passed first and it is time to
    // look for sessions.
    Error err = co_await done_.Wait({.timeout = idle_check_});
    if (!err) break;
    // A session can be allocated after Size() is read, so the answer of CloseIfNoSession decides.
    if (sessions_.Size() == 0 && sessions_.CloseIfNoSession()) {
      done_.Close();
      break;
    }
  }
  // Sessions still open here were cut short with the connection.
  sessions_.Close(true);
  common::Close(link_.writer);
  pipe::CloseError(link_.reader);
}

// ---- ClientManager ----

Error ClientManager::Dispatch(session::Context ctx, transport::Link link) {
  // A worker can fill up between being picked and being asked, hence the retries; a picker's error
  // returns at once. A context without an outbound is refused by each worker and so can use up all
  // 16 tries.
  for (int i = 0; i < kDispatchTries; ++i) {
    Result<std::shared_ptr<ClientWorker>> worker = picker_->PickAvailable();
    if (!worker) return worker.error();
    if ((*worker)->Dispatch(ctx, link)) return {};
  }
  return newError("unable to find an available mux client").AtWarning();
}

// ---- IncrementalWorkerPicker ----

IncrementalWorkerPicker::~IncrementalWorkerPicker() = default;

// Call with mu_ held. Only the picker's reference goes; tasks still running keep their worker
// alive.
void IncrementalWorkerPicker::RemoveClosed() {
  std::erase_if(workers_, [](const std::shared_ptr<ClientWorker>& w) { return w->Closed(); });
}

Result<std::shared_ptr<ClientWorker>> IncrementalWorkerPicker::PickAvailable() {
  std::shared_ptr<ClientWorker> made;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [](const std::shared_ptr<ClientWorker>& w) { return !w->IsFull(); });
    if (it != workers_.end()) {
      std::shared_ptr<ClientWorker> found = *it;
      // Moves the chosen worker to the back so that the next search meets others first: picking A
      // from [A, B, C] leaves [C, B, A].
      if (it + 1 != workers_.end()) std::iter_swap(it, workers_.end() - 1);
      return found;
    }
    RemoveClosed();
    // Created under the lock, so a second caller waits and can use this worker instead of creating
    // its own.
    Result<std::shared_ptr<ClientWorker>> w = factory_->Create();
    if (!w) return w;
    made = std::move(*w);
    workers_.push_back(made);
    if (!cleanup_) {
      // Weak because the picker owns this job; a strong capture would form a cycle and keep both
      // alive.
      std::weak_ptr<IncrementalWorkerPicker> weak = weak_from_this();
      cleanup_ = std::make_unique<task::Periodic>(HereOrAnyLoop(), kCleanupInterval, [weak] {
        auto self = weak.lock();
        return self ? self->Cleanup() : newError("no worker");
      });
    }
  }
  // Outside the lock: the first run of the job takes it.
  (void)cleanup_->Start();
  return made;
}

Error IncrementalWorkerPicker::Cleanup() {
  std::lock_guard lock(mu_);
  if (workers_.empty()) return newError("no worker");
  RemoveClosed();
  return {};
}

std::vector<std::shared_ptr<ClientWorker>> IncrementalWorkerPicker::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

// ---- DialingWorkerFactory ----

Result<std::shared_ptr<ClientWorker>> DialingWorkerFactory::Create() {
  // Locked once and captured by the task below, so the dialer lasts as long as Process uses it.
  std::shared_ptr<transport::internet::Dialer> dialer = dialer_.lock();
  if (!dialer) return std::unexpected(newError("the outbound handler is gone"));
  // Two pipes, crossed: the worker writes the uplink and reads the downlink, while the proxy holds
  // the opposite ends.
  auto [uplink_reader, uplink_writer] = pipe::New({pipe::WithSizeLimit(kConnectionPipeLimit)});
  auto [downlink_reader, downlink_writer] = pipe::New({pipe::WithSizeLimit(kConnectionPipeLimit)});
  Executor ex = HereOrAnyLoop();
  std::shared_ptr<ClientWorker> worker =
      ClientWorker::Start({downlink_reader, uplink_writer}, strategy_, ex);

  // The connection belongs to no session: its context carries only the marker as target.
  auto outbound = std::make_shared<session::Outbound>();
  outbound->target = MuxMarkerDestination();
  session::Context ctx = session::ContextWithOutbound(
      session::ContextWithExecutor(session::Context().WithCancel(), ex), outbound);
  asio::co_spawn(
      ex,
      [proxy = proxy_, dialer, worker, ctx,
       link = transport::Link{uplink_reader, downlink_writer}]() -> Awaitable<void> {
        Error err = co_await proxy->Process(ctx, link, *dialer);
        if (err) {
          LogInfo(errors::New("failed to handler mux client connection").Base(err), 0);
        }
        // Process has returned, with or without an error, so nothing serves the other pipe ends
        // now and the worker is closed.
        worker->Close();
        ctx.Cancel();
      },
      [](std::exception_ptr e) {
        if (e) errors::WriteToLog(newError("multiplexed connection failed").AtError());
      });
  return worker;
}

}  // namespace norrix::mux
