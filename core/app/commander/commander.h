#pragma once
// The management API: gRPC services served without a socket of their own. The app registers an
// outbound handler under its tag; every session that routing sends there becomes one connection
// of an in-process gRPC server. Clients reach the API through an ordinary inbound (a dokodemo
// inbound on a loopback port, say) and a routing rule that sends its traffic to the API's tag.
//
// Life of an API connection: the dispatcher hands the session's link to Outbound::Dispatch on the
// session's loop, which makes a socket pair, queues one end with the OutboundListener and relays
// the link over the other end (the ordinary outbound relay). The serving thread takes queued ends
// and gives them to the gRPC server (AddInsecureChannelFromFd), whose own threads run the calls.
// When either side closes, the relay ends the session.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app/commander/config.pb.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"
#include "core/features/feature.h"
#include "core/features/outbound/outbound.h"
#include "core/features/policy/policy.h"

namespace norrix::app::commander {

inline constexpr errors::Component newError{"core/app/commander"};

using Config = ::norrix::core::app::commander::Config;

// A management service: adds its RPC handlers to the server being built.
class Service : public virtual common::Object {
 public:
  virtual void Register(grpc::ServerBuilder& builder) = 0;
};

// How a call's outcome reaches the client: OK, or code Unknown with the error's full text.
grpc::Status ToStatus(const Error& err);

// The hand-over point between API sessions and the gRPC server: a queue of at most kSlots
// connections (socket descriptors).
class OutboundListener {
 public:
  static constexpr size_t kSlots = 4;

  ~OutboundListener();
  // Takes `fd`: queues it, or closes it at once when the listener is closed or the queue full.
  void Add(int fd);
  // Waits for the next queued descriptor (the caller owns it); "listen closed" once closed.
  Result<int> Accept();
  // Marks the listener closed, wakes Accept and closes every descriptor still queued.
  Error Close();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<int> queue_;
  bool done_ = false;
};

// The API's outbound handler. Routed-only: never the default handler, never a balancer's pick.
class Outbound final : public features::outbound::Handler, public features::outbound::RoutedOnly {
 public:
  Outbound(std::string tag, std::shared_ptr<OutboundListener> listener,
           features::policy::Session policy);

  Error Start() override;
  // Refuses further sessions and closes the listener.
  Error Close() override;
  std::string Tag() const override { return tag_; }
  // Serves the session as one API connection until either side ends it. Once closed, the link
  // is interrupted at once.
  Awaitable<void> Dispatch(session::Context ctx, transport::Link link) override;

 private:
  const std::string tag_;
  const std::shared_ptr<OutboundListener> listener_;
  const features::policy::Session policy_;
  std::shared_mutex access_;
  bool closed_ = false;
};

class Commander final : public features::Feature {
 public:
  // Builds the services of the configuration; their errors are returned ("not a Service." for
  // an object of another kind).
  static Result<std::shared_ptr<Commander>> New(const session::Context& ctx, const Config& config);
  ~Commander() override;

  // Builds and starts the gRPC server with every service, starts serving the listener, and puts
  // the API's outbound handler under the tag (replacing any handler that bore it).
  Error Start() override;
  // Stops the server at once (every API connection ends). The outbound handler stays registered
  // and refuses sessions from now on. Always succeeds.
  Error Close() override;
  features::TypeKey Type() const override { return features::TypeOf<Commander>(); }

 private:
  Commander() = default;

  std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<OutboundListener> listener_;
  std::thread serving_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::vector<std::shared_ptr<Service>> services_;
  std::shared_ptr<features::outbound::Manager> ohm_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::string tag_;
};

// Registers the creator for norrix.core.app.commander.Config.
void Register();

}  // namespace norrix::app::commander
