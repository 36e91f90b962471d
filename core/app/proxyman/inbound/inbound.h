#pragma once
// The inbound handler layer: the manager feature that keeps inbound handlers by tag, and the two
// kinds of handler. An always-on handler listens on every port of its range for the whole run; a
// dynamic handler listens on a few ports drawn at random from its range and replaces them every
// refresh period. A handler owns its proxy instances and one worker per listening port and
// network, and hands all its proxies one dispatcher (NewHandlerDispatcher).

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/app/proxyman/config.h"
#include "core/app/proxyman/inbound/worker.h"
#include "core/common/errors/errors.h"
#include "core/config.pb.h"
#include "core/features/inbound/inbound.h"
#include "core/proxy/proxy.h"

namespace norrix::core {
class Instance;
}
namespace norrix::task {
class Periodic;
}

namespace norrix::app::proxyman::inbound {

inline constexpr errors::Component newError{"core/app/proxyman/inbound"};

// Registers the creators of the manager (InboundConfig) and of one handler
// (norrix.core.InboundHandlerConfig).
void Register();

// Makes a handler from its configuration entry (in a creator context carrying the Instance).
Result<std::shared_ptr<features::inbound::Handler>> NewHandler(
    const session::Context& ctx, const ::norrix::core::InboundHandlerConfig& config);

// The inbound handler manager feature.
class Manager final : public features::inbound::Manager {
 public:
  // A handler with a tag replaces one under the same tag, which is closed first; untagged
  // handlers are kept in order. While running the handler is started at once and its result
  // returned (it stays registered when it fails).
  Error AddHandler(session::Context ctx, std::shared_ptr<features::inbound::Handler> h) override;
  // "handler not found: <tag>" for an unknown tag; untagged handlers cannot be found.
  Result<std::shared_ptr<features::inbound::Handler>> GetHandler(session::Context ctx,
                                                                 std::string_view tag) override;
  // Closes and forgets the handler. The no-decision error for an empty or unknown tag.
  Error RemoveHandler(session::Context ctx, std::string_view tag) override;

  // Starts every handler; the first failure is returned and the rest are not started.
  Error Start() override;
  // Closes every handler (they stay registered); failures are joined into
  // "failed to close all handlers".
  Error Close() override;
  features::TypeKey Type() const override { return features::inbound::ManagerType(); }

 private:
  std::shared_mutex access_;
  std::vector<std::shared_ptr<features::inbound::Handler>> untagged_;
  std::map<std::string, std::shared_ptr<features::inbound::Handler>, std::less<>> tagged_;
  bool running_ = false;
};

// Listens on every port of its range; all workers share one proxy instance.
class AlwaysOnInboundHandler final : public features::inbound::Handler,
                                     public proxy::InboundGetter {
 public:
  static Result<std::shared_ptr<AlwaysOnInboundHandler>> New(
      const session::Context& ctx, std::string tag, const ReceiverConfig& receiver,
      const google::protobuf::Message& proxy_config);

  // Starts the workers in order; the first failure is returned at once.
  Error Start() override;
  // Closes every worker; failures are joined into "failed to close all resources".
  Error Close() override;
  std::string Tag() const override { return tag_; }
  // A worker's proxy and port, picked at random, valid for 9999 minutes.
  features::inbound::RandomInboundProxy GetRandomInboundProxy() override;
  std::shared_ptr<proxy::Inbound> GetInbound() const override { return proxy_; }

  // For each port of the range, ascending: its TCP worker, then its UDP worker.
  const std::vector<std::shared_ptr<Worker>>& Workers() const { return workers_; }

 private:
  AlwaysOnInboundHandler() = default;

  std::string tag_;
  std::shared_ptr<proxy::Inbound> proxy_;
  std::shared_ptr<features::routing::Dispatcher> mux_;
  std::vector<std::shared_ptr<Worker>> workers_;
};

// Listens on `concurrency` ports drawn at random from its range, with a new proxy instance for
// every port; every refresh period makes a new generation of ports, and each generation is closed
// two refresh periods after it was made (or when the handler closes).
class DynamicInboundHandler final : public features::inbound::Handler,
                                    public std::enable_shared_from_this<DynamicInboundHandler> {
 public:
  static Result<std::shared_ptr<DynamicInboundHandler>> New(
      const session::Context& ctx, std::string tag, const ReceiverConfig& receiver,
      std::shared_ptr<const google::protobuf::Message> proxy_config);
  ~DynamicInboundHandler() override;

  // Makes the first generation at once, then one every refresh period.
  Error Start() override;
  // Stops refreshing and closes the live generations.
  Error Close() override;
  std::string Tag() const override { return tag_; }
  // A worker of the newest generation, with the minutes left until the next refresh.
  features::inbound::RandomInboundProxy GetRandomInboundProxy() override;

  // A free port of the range, now taken; none when the range is empty or fully taken.
  std::optional<net::Port> AllocatePort();
  // Gives the ports back.
  void ReleasePorts(const std::vector<net::Port>& ports);
  // The workers of the newest generation.
  std::vector<std::shared_ptr<Worker>> CurrentWorkers() const;

 private:
  struct Generation;

  DynamicInboundHandler() = default;
  // Makes one generation. Never fails.
  Error Refresh();
  // Closes the workers of a generation and releases their ports.
  void CloseWorkers(const std::vector<std::shared_ptr<Worker>>& workers);

  std::string tag_;
  std::weak_ptr<core::Instance> instance_;
  std::shared_ptr<const google::protobuf::Message> proxy_config_;
  ReceiverConfig receiver_;
  transport::internet::StreamSettings stream_;
  std::shared_ptr<features::routing::Dispatcher> mux_;
  std::shared_ptr<task::Periodic> task_;

  std::mutex port_mu_;
  std::unordered_set<uint16_t> ports_in_use_;

  mutable std::shared_mutex worker_mu_;
  std::vector<std::shared_ptr<Worker>> worker_;
  std::chrono::steady_clock::time_point last_refresh_;

  // The generations still listening, each with the timer that ends it.
  std::mutex gen_mu_;
  bool closed_ = false;
  uint64_t next_generation_ = 0;
  std::map<uint64_t, std::shared_ptr<Generation>> live_;
};

// Private to this directory: "message" with the failures' texts run together as the cause; none
// when there is no failure.
Error JoinErrors(std::string_view message, const std::vector<Error>& errs);

}  // namespace norrix::app::proxyman::inbound
