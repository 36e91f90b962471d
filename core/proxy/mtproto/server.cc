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
#include "core/proxy/dial.h"
#include "core/proxy/relay.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::mtproto {
namespace {

using transport::internet::Connection;

// How the relay of a connection reports its failures: the copies' as they are.
constexpr proxy::RelayWords kRelayWords{newError, nullptr, nullptr};

// Client to datacenter: the client's end does not travel on (the datacenter's side is closed once
// its answer has been relayed).
class RequestDirection final : public proxy::RelayDirection {
 public:
  Error OnEnd(Error err) override {
    if (err) {
      Failed();
      return err;
    }
    (void)EndedFirst();
    return Error();
  }
};

// Datacenter to client: once the answer has been relayed, the datacenter's side is closed.
class ResponseDirection final : public proxy::RelayDirection {
 public:
  std::shared_ptr<buf::Writer> to_datacenter;
  Error OnEnd(Error err) override {
    if (err) {
      Failed();
      return err;
    }
    (void)EndedFirst();
    return common::Close(to_datacenter);
  }
};

using ConnectionRelay = proxy::RelayOf<RequestDirection, ResponseDirection, proxy::InboundRelay>;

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
  const Executor ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<ConnectionRelay>(kRelayWords);
  // The outbound learns the connection type and the datacenter from the session's context.
  relay->Prepare(
      ContextWithSessionContext(ctx, SessionContext{opened->info.type, opened->info.datacenter}),
      ex, policy);
  Result<transport::Link> link = relay->Dispatch(*dispatcher, dest, policy);
  if (!link) {
    co_return newError("failed to dispatch request to: ", dest.String()).Base(link.error());
  }
  relay->link = std::move(*link);

  // The response stream starts at key-stream byte 0; the request stream goes on after the header.
  std::shared_ptr<crypto::StreamCipher> encrypt =
      crypto::NewAesCTRStream(opened->auth->encoding_key, opened->auth->encoding_nonce);
  std::shared_ptr<crypto::StreamCipher> decrypt = std::move(opened->decrypt);
  opened->auth.reset();  // the keys now live in the two streams only

  relay->request.reader = std::make_shared<crypto::CryptionBufferReader>(std::move(decrypt), conn);
  relay->request.writer = relay->link.writer;
  relay->response.reader = relay->link.reader;
  relay->response.writer = crypto::NewCryptionWriter(std::move(encrypt), conn);
  relay->response.to_datacenter = relay->link.writer;
  co_return co_await proxy::RunRelay(ctx, std::move(relay));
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
  return std::make_shared<Server>(std::move(users), PolicyManagerOf(ctx));
}

}  // namespace norrix::proxy::mtproto
