#pragma once
// The sending side of multiplexing: sessions placed on shared proxy connections.
//
// A ClientWorker is one multiplexed connection: a link whose writer takes frames to the peer and
// whose reader gives the peer's frames. Its tasks (the frame reader, the monitor, one task per
// session sending that session's frames) run on the worker's loop; a session dispatched from
// another loop joins by a post to it, and the frames for it reach it through its link's pipe,
// which wakes the session's own loop. Workers know nothing of how the connection is made: a
// ClientWorkerFactory makes them (DialingWorkerFactory runs an outbound proxy toward the marker
// destination), and a WorkerPicker chooses among them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/mux/session.h"
#include "core/common/session/context.h"
#include "core/common/signal/done/done.h"
#include "core/common/task/periodic.h"
#include "core/proxy/proxy.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/link.h"

namespace norrix::mux {

struct ClientStrategy {
  uint32_t max_concurrency = 0;  // sessions open at once on one worker; 0: no limit
  uint32_t max_connection = 0;   // sessions one worker takes in its life; 0: no limit
};

class ClientWorker : public std::enable_shared_from_this<ClientWorker> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // How often an idle worker checks whether it carries no session (and then closes).
  static constexpr Duration kIdleCheck = std::chrono::seconds(16);

  // A worker over `link` whose frame reader and monitor run on `ex`.
  static std::shared_ptr<ClientWorker> Start(transport::Link link, ClientStrategy strategy,
                                             Executor ex, Duration idle_check = kIdleCheck);
  ClientWorker(transport::Link link, ClientStrategy strategy, Executor ex, Duration idle_check);

  // Takes the session (`ctx` names its target in the Outbound record; `link` is the outbound
  // side of its link) unless the worker is full or closed. Once taken, the worker owns the link.
  bool Dispatch(session::Context ctx, transport::Link link);

  uint16_t TotalConnections() const { return sessions_.Count(); }
  size_t ActiveConnections() const { return sessions_.Size(); }
  bool Closed() const { return done_.Done(); }
  bool IsClosing() const;
  bool IsFull() const;
  // Ends the worker: its monitor interrupts the sessions left and closes the connection.
  void Close() { done_.Close(); }
  const Executor& executor() const { return ex_; }

 private:
  Awaitable<void> FetchOutput();
  Awaitable<void> Monitor();
  Awaitable<void> FetchInput(session::Context ctx, std::shared_ptr<Session> s,
                             net::Destination target);
  void Spawn(Awaitable<void> task);

  const transport::Link link_;
  const ClientStrategy strategy_;
  const Executor ex_;
  const Duration idle_check_;
  SessionManager sessions_;
  signal::done::Instance done_;
};

class WorkerPicker {
 public:
  virtual ~WorkerPicker() = default;
  virtual Result<std::shared_ptr<ClientWorker>> PickAvailable() = 0;
};

class ClientWorkerFactory {
 public:
  virtual ~ClientWorkerFactory() = default;
  virtual Result<std::shared_ptr<ClientWorker>> Create() = 0;
};

class ClientManager {
 public:
  explicit ClientManager(std::shared_ptr<WorkerPicker> picker) : picker_(std::move(picker)) {}

  // Places the session on a worker (16 tries); "unable to find an available mux client" (at
  // Warning) when none takes it, or the picker's error. The link stays the caller's on failure.
  Error Dispatch(session::Context ctx, transport::Link link);

 private:
  std::shared_ptr<WorkerPicker> picker_;
};

// Picks the first worker that is not full, and makes a new one when none is; closed workers are
// dropped every 30 seconds while there are workers, and when a new one is needed.
class IncrementalWorkerPicker final : public WorkerPicker,
                                      public std::enable_shared_from_this<IncrementalWorkerPicker> {
 public:
  explicit IncrementalWorkerPicker(std::shared_ptr<ClientWorkerFactory> factory)
      : factory_(std::move(factory)) {}
  ~IncrementalWorkerPicker() override;

  Result<std::shared_ptr<ClientWorker>> PickAvailable() override;
  // The workers in their order (tests).
  std::vector<std::shared_ptr<ClientWorker>> Workers() const;

 private:
  Error Cleanup();
  void RemoveClosed();

  const std::shared_ptr<ClientWorkerFactory> factory_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientWorker>> workers_;
  std::unique_ptr<task::Periodic> cleanup_;
};

// Makes each worker by running `proxy` toward the marker destination over two in-memory pipes,
// dialling through `dialer` (the outbound handler, held weakly: its own mux owns this factory).
class DialingWorkerFactory final : public ClientWorkerFactory {
 public:
  DialingWorkerFactory(std::shared_ptr<proxy::Outbound> proxy,
                       std::weak_ptr<transport::internet::Dialer> dialer, ClientStrategy strategy)
      : proxy_(std::move(proxy)), dialer_(std::move(dialer)), strategy_(strategy) {}

  Result<std::shared_ptr<ClientWorker>> Create() override;

 private:
  const std::shared_ptr<proxy::Outbound> proxy_;
  const std::weak_ptr<transport::internet::Dialer> dialer_;
  const ClientStrategy strategy_;
};

}  // namespace norrix::mux
