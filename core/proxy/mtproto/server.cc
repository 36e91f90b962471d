#include "core/proxy/mtproto/server.h"

#include <chrono>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/common.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/cryption.h"
#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/proxy/relay.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::mtproto {
namespace {

using transport::internet::Connection;
using Duration = signal::ActivityTimer::Duration;

Duration ToTimer(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Duration>(d); }

}  // namespace

Server::Server(std::vector<UserEntry> users,
               std::shared_ptr<features::policy::Manager> policy_manager)
    : users_(std::move(users)), policy_manager_(std::move(policy_manager)) {
  for (const UserEntry& u : users_) secrets_.push_back(u.account->Secret());
}

features::policy::Session Server::PolicyFor(uint32_t level) const {
  return policy_manager_ ? policy_manager_->ForLevel(level) : features::policy::SessionDefault();
}

Awaitable<Error> Server::Process(session::Context ctx, net::Network,
                                 std::shared_ptr<Connection> conn,
                                 std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  const session::ID id = session::ExportIDToError(ctx);
  // The user is known only from the header: the handshake runs under the first user's policy.
  const features::policy::Session handshake = PolicyFor(users_.front().user->level);
  if (Error err =
          conn->SetDeadline(transport::internet::Clock::now() +
                            std::chrono::duration_cast<transport::internet::Clock::duration>(
                                handshake.timeouts.handshake))) {
    errors::WriteToLog(newError("failed to set deadline").Base(err), id);
  }
  std::array<uint8_t, kHeaderSize> header{};
  buf::IoResult r = co_await buf::ReadFull(*conn, header);
  if (r.err) co_return newError("failed to read authentication header").Base(r.err);
  if (Error err = conn->SetDeadline(transport::internet::TimePoint{})) {
    errors::WriteToLog(newError("failed to clear deadline").Base(err), id);
  }
  // Nothing is written to a client whose header is refused: the connection just ends.
  Result<OpenedHeader> opened = OpenHeader(header, secrets_);
  if (!opened) co_return opened.error();
  const UserEntry& entry = users_[opened->secret_index];
  if (std::shared_ptr<session::Inbound> inbound = session::InboundFromContext(ctx)) {
    inbound->user = entry.user;
  }

  const net::Destination dest =
      net::TCPDestination(DataCenters()[opened->info.datacenter], net::Port(kDataCenterPort));
  const features::policy::Session policy = PolicyFor(entry.user->level);
  session::Context relay_ctx = ctx.WithCancel();
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<signal::ActivityTimer> timer = signal::CancelAfterInactivity(
      ex, [relay_ctx] { relay_ctx.Cancel(); }, ToTimer(policy.timeouts.connection_idle));
  session::Context dispatch_ctx =
      ContextWithSessionContext(features::policy::ContextWithBufferPolicy(relay_ctx, policy.buffer),
                                SessionContext{opened->info.type, opened->info.datacenter});
  Result<transport::Link> dispatched = dispatcher->Dispatch(dispatch_ctx, dest);
  if (!dispatched) {
    relay_ctx.Cancel();
    co_return newError("failed to dispatch request to: ", dest.String()).Base(dispatched.error());
  }
  transport::Link link = std::move(*dispatched);

  // The response stream starts at key-stream byte 0; the request stream goes on after the header.
  std::shared_ptr<crypto::StreamCipher> encrypt =
      crypto::NewAesCTRStream(opened->auth->encoding_key, opened->auth->encoding_nonce);
  std::shared_ptr<crypto::StreamCipher> decrypt = std::move(opened->decrypt);
  opened->auth.reset();  // the keys now live in the two streams only

  const Duration downlink_only = ToTimer(policy.timeouts.downlink_only);
  const Duration uplink_only = ToTimer(policy.timeouts.uplink_only);
  task::Task request_task = [conn, decrypt, writer = link.writer, timer,
                             downlink_only]() -> Awaitable<Error> {
    std::shared_ptr<buf::Reader> reader = buf::NewReader(crypto::NewCryptionReader(decrypt, conn));
    Error e = co_await buf::Copy(*reader, *writer, {buf::UpdateActivity(timer)});
    timer->SetTimeout(downlink_only);
    co_return e;
  };
  task::Task response_task = [conn, encrypt, reader = link.reader, timer,
                              uplink_only]() -> Awaitable<Error> {
    auto writer = crypto::NewCryptionWriter(encrypt, conn);
    Error e = co_await buf::Copy(*reader, *writer, {buf::UpdateActivity(timer)});
    timer->SetTimeout(uplink_only);
    co_return e;
  };
  // The datacenter's side is closed once its answer has been relayed, not when the client stops
  // sending.
  Error err = co_await task::Run(
      task::WithContext(relay_ctx),
      task::Parallel(
          {std::move(request_task),
           task::Single(std::move(response_task), task::OnSuccess(task::Close(link.writer)))}))();
  co_return FinishClientSession(relay_ctx, link, std::move(err), newError);
}

Result<std::shared_ptr<Server>> NewServer(const session::Context& ctx, const ServerConfig& config) {
  if (config.user().empty()) return std::unexpected(newError("no user configured."));
  std::vector<Server::UserEntry> users;
  for (const protocol::User& u : config.user()) {
    Result<std::shared_ptr<const protocol::MemoryUser>> user = protocol::ToMemoryUser(u);
    if (!user) return std::unexpected(newError("invalid account").Base(user.error()));
    auto account = std::dynamic_pointer_cast<const Account>((*user)->account);
    if (!account) return std::unexpected(newError("not a MTProto account"));
    users.push_back({std::move(*user), std::move(account)});
  }
  std::shared_ptr<features::policy::Manager> policy_manager;
  if (auto instance = core::FromContext(ctx)) {
    policy_manager = instance->GetFeature<features::policy::Manager>();
  }
  return std::make_shared<Server>(std::move(users), std::move(policy_manager));
}

}  // namespace norrix::proxy::mtproto
