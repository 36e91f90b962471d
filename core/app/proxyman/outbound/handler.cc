/*
 * Carries routed sessions out: Dispatch takes a session's link and either hands it to a
 * multiplexed connection or lets the handler's proxy serve it. The proxy gets the handler itself
 * as its dialer, so control comes back through Dial when it needs a connection. Dial then goes
 * through the handler named by the chain tag, with a pair of pipes in between, or straight to the
 * transport. NewHandler fills in the settings that decide between these paths before it returns
 * the handler.
 */
#include "core/app/proxyman/outbound/handler.h"

#include <exception>
#include <utility>

#include "core/common/log/log.h"
#include "core/common/net/connection.h"
#include "core/common/registry.h"
#include "core/common/serial/typed_message.h"
#include "core/common/session/session.h"
#include "core/instance.h"
#include "core/proxy/session.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::proxyman::outbound {

namespace {

namespace pipe = transport::pipe;

// Largest concurrency that NewHandler accepts with multiplexing enabled: 1024 passes, while 0 and
// 1025 are refused.
constexpr uint32_t kMaxMuxConcurrency = 1024;
constexpr uint32_t kMaxMuxSessions = 128;

void LogFor(const session::Context& ctx, const Error& err) {
  errors::WriteToLog(err, session::ExportIDToError(ctx));
}

// The session of a routed link. Its end closes the downlink (interrupting it when the proxy
// failed) and interrupts the uplink.
class LinkSession final : public proxy::Session {
 public:
  LinkSession(session::Context ctx, Executor ex, transport::Link link)
      : Session(std::move(ctx), std::move(ex)), link_(std::move(link)) {}

 private:
  // An empty error is a normal end of the downlink. The uplink reader is interrupted in both
  // cases, as the session reads nothing more from it.
  void Close(Error err) override {
    if (err) {
      // Most sessions end this way (the other side's end cancels the relay): the message is
      // built only when it would be written.
      if (log::Enabled(errors::WrappingSeverity(log::Severity::kInfo, err))) {
        LogFor(context(), newError("failed to process outbound traffic").Base(err));
      }
      pipe::CloseError(link_.writer);
    } else {
      common::Close(link_.writer);
    }
    pipe::CloseError(link_.reader);
  }

  const transport::Link link_;
};

}  // namespace

// The manager is held weakly, so a handler does not keep it alive; Dial has to lock it each time
// and cope with null.
Handler::Handler(std::string tag, std::weak_ptr<features::outbound::Manager> manager)
    : tag_(std::move(tag)), manager_(std::move(manager)) {}

// Multiplexed connections end through their own monitors once their sessions have ended.
Error Handler::Close() { return {}; }

Awaitable<void> Handler::Dispatch(session::Context ctx, transport::Link link) {
  if (mux_) {
    // The session joins a multiplexed connection, which owns its link from then on.
    Error err = mux_->Dispatch(ctx, link);
    // ctx and link were passed on as copies because this failure path still needs both.
    if (err) {
      LogFor(ctx, newError("failed to process mux outbound traffic").Base(err));
      pipe::CloseError(link.writer);
    }
    co_return;
  }
  // A proxy whose session ends with a relay hands it this session and leaves at once, so that
  // nothing waits here while the relay is idle.
  Executor ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<LinkSession>(ctx, std::move(ex), link);
  // The session travels inside the context, which is where proxy::TakeOver looks for it. ctx and
  // link were copied into the session above, so they can be used again here.
  co_await proxy::Serve(s, proxy_->Process(proxy::WithSession(ctx, s), link, *this));
}

// True only if the proxy's own connection is what Dial gets from the transport: multiplexing or a
// chain would put pipes between the two.
bool Handler::TakesClientSocket() const {
  return !mux_ && chain_tag_.empty() && proxy_->TakesClientSocket();
}

Awaitable<Result<transport::internet::ConnectionPtr>> Handler::Dial(session::Context ctx,
                                                                    net::Destination dest) {
  // A chain takes precedence, and the send-through address and stream settings of this handler
  // then play no part. If the manager is gone or has no such tag, a warning is logged and the dial
  // goes on directly below.
  if (!chain_tag_.empty()) {
    auto manager = manager_.lock();
    std::shared_ptr<features::outbound::Handler> next =
        manager ? manager->GetHandler(chain_tag_) : nullptr;
    if (next) {
      LogFor(ctx, newError("proxying to ", chain_tag_, " for dest ", dest).AtDebug());
      // A new Outbound makes dest the target for the next handler and leaves this session's own
      // Outbound unchanged.
      auto outbound = std::make_shared<session::Outbound>();
      outbound->target = dest;
      session::Context chained = session::ContextWithOutbound(ctx, outbound);

      std::vector<pipe::Option> options = pipe::OptionsFromContext(chained);
      // The pipes are crossed: what the caller writes to the returned connection goes into
      // uplink_writer and is read by the next handler, whose replies go into downlink_writer and
      // come out of downlink_reader.
      auto [uplink_reader, uplink_writer] = pipe::New(options);
      auto [downlink_reader, downlink_writer] = pipe::New(options);
      Executor ex = co_await asio::this_coro::executor;
      // Spawned rather than awaited, since the next handler needs the caller to use the other pipe
      // ends, and the caller gets them only when Dial returns. The captures keep the handler,
      // context and link alive meanwhile.
      asio::co_spawn(
          ex,
          [next, chained, link = transport::Link{uplink_reader, downlink_writer}]()
              -> Awaitable<void> { co_await next->Dispatch(chained, link); },
          [](std::exception_ptr e) {
            if (e) errors::WriteToLog(newError("chained session task failed").AtError());
          });
      co_return net::NewConnection({net::ConnectionInputMulti(uplink_writer),
                                    net::ConnectionOutputMulti(downlink_reader),
                                    net::ConnectionExecutor(ex)});
    }
    LogFor(ctx, newError("failed to get outbound handler with tag: ", chain_tag_).AtWarning());
  }

  if (via_) {
    std::shared_ptr<session::Outbound> outbound = session::OutboundFromContext(ctx);
    if (!outbound) {
      outbound = std::make_shared<session::Outbound>();
      ctx = session::ContextWithOutbound(ctx, outbound);
    }
    // Set on the shared Outbound in place, so other holders of this session's Outbound see the
    // gateway too.
    outbound->gateway = via_;
  }
  Result<transport::internet::ConnectionPtr> conn =
      co_await transport::internet::Dial(std::move(ctx), std::move(dest), stream_settings_);
  co_return conn;
}

Result<std::shared_ptr<Handler>> NewHandler(const session::Context& ctx,
                                            const core::OutboundHandlerConfig& config) {
  std::shared_ptr<features::outbound::Manager> manager =
      core::MustFromContext(ctx)->GetFeature<features::outbound::Manager>();
  auto h = std::make_shared<Handler>(config.tag(), manager);

  if (config.has_sender_settings()) {
    auto msg = serial::GetInstance(config.sender_settings());
    if (!msg) return std::unexpected(msg.error());
    const auto* sender = google::protobuf::DynamicCastToGenerated<SenderConfig>(msg->get());
    if (sender == nullptr) return std::unexpected(newError("settings is not SenderConfig"));
    // Copied because msg, which owns the parsed message, is gone at the end of this block.
    h->sender_ = std::make_shared<const SenderConfig>(*sender);

    auto settings = transport::internet::ToMemoryStreamConfig(
        h->sender_->has_stream_settings() ? &h->sender_->stream_settings() : nullptr);
    if (!settings) {
      return std::unexpected(
          newError("failed to parse stream settings").Base(settings.error()).AtWarning());
    }
    h->stream_settings_ = std::move(*settings);

    if (h->sender_->has_via()) {
      h->via_ = net::AsAddress(h->sender_->via());
      // Only a hand-made configuration can leave both members unset.
      if (!h->via_) return std::unexpected(newError("send-through address is empty").AtWarning());
    }
    // An empty tag here amounts to no chain, as the tag is only tested for being empty.
    if (h->sender_->has_proxy_settings()) h->chain_tag_ = h->sender_->proxy_settings().tag();
  }

  auto proxy_msg = serial::GetInstance(config.proxy_settings());
  if (!proxy_msg) return std::unexpected(proxy_msg.error());
  auto obj = common::CreateObject(ctx, **proxy_msg);
  if (!obj) return std::unexpected(obj.error());
  h->proxy_ = std::dynamic_pointer_cast<proxy::Outbound>(*obj);
  if (!h->proxy_) return std::unexpected(newError("not an outbound handler"));

  // Built last because the factory needs proxy_. When multiplexing is disabled, the concurrency is
  // not checked and mux_ stays unset, which sends Dispatch to the proxy.
  if (h->sender_ && h->sender_->has_multiplex_settings() &&
      h->sender_->multiplex_settings().enabled()) {
    uint32_t concurrency = h->sender_->multiplex_settings().concurrency();
    if (concurrency < 1 || concurrency > kMaxMuxConcurrency) {
      return std::unexpected(newError("invalid mux concurrency: ", concurrency).AtWarning());
    }
    // Each multiplexed connection runs this handler's proxy with this handler as dialer and
    // carries at most `concurrency` sessions at once and 128 in its life.
    auto factory = std::make_shared<mux::DialingWorkerFactory>(
        h->proxy_, std::weak_ptr<transport::internet::Dialer>(h),
        mux::ClientStrategy{.max_concurrency = concurrency, .max_connection = kMaxMuxSessions});
    // The handler owns the manager and, through it, the factory; the factory's weak pointer back
    // to the handler avoids an ownership cycle.
    h->mux_ = std::make_shared<mux::ClientManager>(
        std::make_shared<mux::IncrementalWorkerPicker>(std::move(factory)));
  }
  return h;
}

}  // namespace norrix::app::proxyman::outbound
