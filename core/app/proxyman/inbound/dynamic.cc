/*
 * Keeps a rotating set of listeners: a periodic task calls Refresh, which draws ports, builds
 * proxies and workers for them and publishes the result as the newest generation. Each live
 * generation has its own timer, and whichever comes first, that timer or Close, takes it out of
 * live_ and shuts its workers, which gives their ports back. port_mu_ guards the taken ports,
 * worker_mu_ what readers see, and gen_mu_ the live generations and the closed flag. Where gen_mu_
 * and worker_mu_ are held together, gen_mu_ is taken first.
 */
#include <utility>

#include "core/app/proxyman/inbound/dispatcher.h"
#include "core/app/proxyman/inbound/inbound.h"
#include "core/app/proxyman/inbound/internal.h"
#include "core/common/dice/dice.h"
#include "core/common/task/loops.h"
#include "core/common/task/periodic.h"
#include "core/instance.h"

namespace norrix::app::proxyman::inbound {

struct DynamicInboundHandler::Generation {
  std::vector<std::shared_ptr<Worker>> workers;
  std::unique_ptr<asio::steady_timer> timer;
};

Result<std::shared_ptr<DynamicInboundHandler>> DynamicInboundHandler::New(
    const session::Context& ctx, std::string tag, const ReceiverConfig& receiver,
    std::shared_ptr<const google::protobuf::Message> proxy_config) {
  if (Error err = internal::CheckReceiver(receiver)) return std::unexpected(err);
  const uint32_t refresh = GetRefreshValue(receiver.allocation_strategy());
  // A period of 0 would close each generation as it is made and refresh without pause.
  if (refresh == 0) {
    return std::unexpected(newError("invalid refresh period: 0 minutes").AtError());
  }
  // The constructor is private, so make_shared cannot be used here. If a later step fails,
  // dropping h runs the destructor and so Close on a half-built handler.
  std::shared_ptr<DynamicInboundHandler> h(new DynamicInboundHandler());
  h->tag_ = std::move(tag);
  h->instance_ = core::MustFromContext(ctx);
  h->proxy_config_ = std::move(proxy_config);
  h->receiver_ = receiver;
  h->mux_ = NewHandlerDispatcher(ctx);
  auto stream = internal::ReceiverStreamSettings(receiver);
  if (!stream) {
    return std::unexpected(
        newError("failed to parse stream settings").AtWarning().Base(stream.error()));
  }
  h->stream_ = std::move(*stream);
  // The handler owns the task, so a strong reference in the callback would form a cycle and the
  // destructor would never run.
  std::weak_ptr<DynamicInboundHandler> weak = h;
  h->task_ = std::make_shared<task::Periodic>(task::DefaultLoops().Next(),
                                              std::chrono::minutes(refresh), [weak]() -> Error {
                                                if (auto self = weak.lock()) return self->Refresh();
                                                return Error();
                                              });
  return h;
}

DynamicInboundHandler::~DynamicInboundHandler() { Close(); }

std::optional<net::Port> DynamicInboundHandler::AllocatePort() {
  const uint32_t from = net::FromPort(receiver_.port_range()).Value();
  const uint32_t to = net::ToPort(receiver_.port_range()).Value();
  std::lock_guard lock(port_mu_);
  if (from > to) return std::nullopt;
  // Both ends count: 1000 to 1002 gives 3. The check above for from > to keeps this subtraction
  // from wrapping around.
  const uint32_t size = to - from + 1;
  // Only ports of the range are ever taken, so a taken set this large leaves none free.
  if (ports_in_use_.size() >= size) return std::nullopt;
  // Draws again when the port is already taken. At least one port is free at this point and
  // port_mu_ stays held, so a draw can succeed; the fuller the range, the more draws it may take.
  for (;;) {
    const auto p =
        static_cast<uint16_t>(from + static_cast<uint32_t>(dice::Roll(static_cast<int>(size))));
    if (ports_in_use_.insert(p).second) return net::Port(p);
  }
}

void DynamicInboundHandler::ReleasePorts(const std::vector<net::Port>& ports) {
  std::lock_guard lock(port_mu_);
  for (net::Port p : ports) ports_in_use_.erase(p.Value());
}

Error DynamicInboundHandler::Refresh() {
  const auto started = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(worker_mu_);
    // The time is taken before any worker is made, so the minutes reported to callers count from
    // the start of the refresh, not from its end.
    last_refresh_ = started;
  }
  const uint32_t refresh = GetRefreshValue(receiver_.allocation_strategy());
  const uint32_t concurrency = GetConcurrencyValue(receiver_.allocation_strategy());
  const net::Address address = internal::ListenAddress(receiver_);
  auto instance = instance_.lock();
  // Without an Instance no proxy can be created, so the refresh ends quietly and the previous
  // generation stays published.
  if (!instance) return {};
  const internal::Counters counters = internal::InboundCounters(*instance, tag_);
  auto sniffing = GetEffectiveSniffingSettings(receiver_);

  std::vector<std::shared_ptr<Worker>> workers;
  for (uint32_t i = 0; i < concurrency; ++i) {
    std::optional<net::Port> port = AllocatePort();
    if (!port) {
      errors::WriteToLog(newError("no free port to allocate").AtWarning());
      continue;
    }
    // A port that ends up with no listening worker goes back at once, so that failures never
    // shrink the range for the rest of the run.
    bool used = false;
    auto obj = instance->CreateObject(*proxy_config_);
    std::shared_ptr<proxy::Inbound> proxy;
    if (obj) proxy = std::dynamic_pointer_cast<proxy::Inbound>(*obj);
    // Covers two cases: creation failed, and its error becomes the cause, or the created object is
    // not an inbound proxy.
    if (!proxy) {
      Error cause = obj ? newError("not an inbound proxy.") : obj.error();
      errors::WriteToLog(newError("failed to create proxy instance").AtWarning().Base(cause));
      ReleasePorts({*port});
      continue;
    }
    const std::vector<net::Network> networks = proxy->Network();
    WorkerSettings s;
    s.tag = tag_;
    s.address = address;
    s.port = *port;
    s.proxy = proxy;
    s.stream = stream_;
    s.dispatcher = mux_;
    s.uplink_counter = counters.uplink;
    s.downlink_counter = counters.downlink;
    if (net::HasNetwork(networks, net::Network::TCP)) {
      auto w = std::make_shared<TcpWorker>(s, receiver_.receive_original_destination(), sniffing);
      // A TCP failure gives up the whole slot, so UDP is not tried on that port. A UDP failure
      // further down leaves a TCP worker already listening in place.
      if (Error err = w->Start()) {
        errors::WriteToLog(newError("failed to create TCP worker").AtWarning().Base(err));
        ReleasePorts({*port});
        continue;
      }
      workers.push_back(std::move(w));
      used = true;
    }
    if (net::HasNetwork(networks, net::Network::UDP)) {
      auto w = std::make_shared<UdpWorker>(s);
      if (Error err = w->Start()) {
        errors::WriteToLog(newError("failed to create UDP worker").AtWarning().Base(err));
      } else {
        workers.push_back(std::move(w));
        used = true;
      }
    }
    if (!used) ReleasePorts({*port});
  }

  auto gen = std::make_shared<Generation>();
  gen->workers = std::move(workers);
  // Held to the end of the function. Close therefore either runs first, and closed_ ends this
  // generation here, or runs afterwards and finds it in live_.
  std::lock_guard lock(gen_mu_);
  if (closed_) {
    // Closed while this generation was being made: it ends now.
    CloseWorkers(gen->workers);
    return {};
  }
  {
    std::unique_lock workers_lock(worker_mu_);
    worker_ = gen->workers;
  }
  const uint64_t id = next_generation_++;
  gen->timer = std::make_unique<asio::steady_timer>(task::DefaultLoops().Next());
  // Twice the period makes generations overlap. With a refresh of 5 minutes, one made at minute 0
  // ends at about minute 10, while its successor has been listening since about minute 5.
  gen->timer->expires_after(std::chrono::minutes(2 * refresh));
  std::weak_ptr<DynamicInboundHandler> weak = weak_from_this();
  // The callback takes gen_mu_, so it cannot look for the id before the emplace below has stored
  // it. A missing id means Close has already claimed the generation, and erasing the entry ensures
  // its workers are closed once.
  gen->timer->async_wait([weak, id](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<Generation> g;
    {
      std::lock_guard lock(self->gen_mu_);
      auto it = self->live_.find(id);
      if (it == self->live_.end()) return;
      g = std::move(it->second);
      self->live_.erase(it);
    }
    self->CloseWorkers(g->workers);
  });
  live_.emplace(id, std::move(gen));
  return {};
}

void DynamicInboundHandler::CloseWorkers(const std::vector<std::shared_ptr<Worker>>& workers) {
  std::vector<net::Port> ports;
  ports.reserve(workers.size());
  for (const auto& w : workers) {
    if (Error err = w->Close()) {
      errors::WriteToLog(newError("failed to close worker").Base(err));
    }
    // The port goes back even if the worker failed to close. A TCP and a UDP worker on one port
    // list it twice, which is harmless because the second erase finds nothing.
    ports.push_back(w->Port());
  }
  ReleasePorts(ports);
}

Error DynamicInboundHandler::Start() {
  {
    std::lock_guard lock(gen_mu_);
    // Must be reset before the task starts, or Refresh would close the new generation at once.
    closed_ = false;
  }
  return task_->Start();
}

Error DynamicInboundHandler::Close() {
  // task_ is still null when New gave up on the stream settings and the destructor calls this.
  if (task_) task_->Close();
  std::map<uint64_t, std::shared_ptr<Generation>> live;
  {
    std::lock_guard lock(gen_mu_);
    closed_ = true;
    live.swap(live_);
    // A cancelled wait completes with an error and returns early. A callback that was already
    // queued finds live_ without its id.
    for (auto& [id, g] : live) g->timer->cancel();
    std::unique_lock workers_lock(worker_mu_);
    worker_.clear();
  }
  for (auto& [id, g] : live) CloseWorkers(g->workers);
  return {};
}

features::inbound::RandomInboundProxy DynamicInboundHandler::GetRandomInboundProxy() {
  std::shared_lock lock(worker_mu_);
  if (worker_.empty()) return {};
  const auto& w = worker_[dice::Roll(static_cast<int>(worker_.size()))];
  // Whole minutes, rounded down: 2 minutes 40 seconds after a refresh with a period of 5, elapsed
  // is 2 and the caller is told 3.
  const auto elapsed = std::chrono::duration_cast<std::chrono::minutes>(
      std::chrono::steady_clock::now() - last_refresh_);
  const auto refresh = static_cast<int32_t>(GetRefreshValue(receiver_.allocation_strategy()));
  return {w->Proxy(), w->Port(), refresh - static_cast<int32_t>(elapsed.count())};
}

std::vector<std::shared_ptr<Worker>> DynamicInboundHandler::CurrentWorkers() const {
  std::shared_lock lock(worker_mu_);
  return worker_;
}

}  // namespace norrix::app::proxyman::inbound
