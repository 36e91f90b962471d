#include "core/proxy/quorm/inbound/inbound.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/common/buf/copy.h"
#include "core/common/buf/io.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/log/log.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/loops.h"
#include "core/common/task/task.h"
#include "core/common/uuid/uuid.h"
#include "core/instance.h"
#include "core/proxy/quorm/account.h"
#include "core/proxy/quorm/encoding/body.h"
#include "core/proxy/quorm/encoding/server.h"
#include "core/proxy/relay.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::quorm::inbound {
namespace {

using protocol::SecurityType;
using transport::internet::Connection;

constexpr uint32_t kDefaultAlterIDs = 32;
// A switch-account command carries its minutes in one byte.
constexpr int32_t kMaxCommandMinutes = 255;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void RecordAccess(std::string from, log::AccessMessage::Value to, const char* status,
                  log::AccessMessage::Value reason) {
  log::Record(std::make_shared<log::AccessMessage>(std::move(from), std::move(to), status,
                                                   std::move(reason)));
}

// Securities whose bodies are not authenticated with a real cipher.
bool IsWeak(SecurityType security) {
  return security == SecurityType::UNKNOWN || security == SecurityType::LEGACY ||
         security == SecurityType::NONE;
}

// Server to client: the response header, held back until the first response data exists so that
// both leave in one write, then the body.
Awaitable<Error> TransferResponse(std::shared_ptr<encoding::ServerSession> session,
                                  std::shared_ptr<const protocol::RequestHeader> request,
                                  protocol::ResponseHeader header,
                                  std::shared_ptr<buf::BufferedWriter> writer,
                                  std::shared_ptr<buf::Reader> link_reader,
                                  std::shared_ptr<signal::ActivityTimer> timer) {
  Error err = co_await session->EncodeResponseHeader(header, writer);
  if (err) co_return err;
  Result<std::shared_ptr<buf::Writer>> body = session->EncodeResponseBody(*request, writer);
  if (!body) co_return body.error();

  Result<buf::MultiBuffer> first = co_await link_reader->ReadMultiBuffer();
  if (!first) co_return first.error();
  err = co_await (*body)->WriteMultiBuffer(std::move(*first));
  if (err) co_return err;
  co_return co_await encoding::FinishBody(*writer, *link_reader, **body, *request, timer);
}

// Client to server, as a relay's direction: the request body into the link; the client's end
// travels on to the target.
class RequestDirection final : public proxy::StepsDirection {
 public:
  std::shared_ptr<encoding::ServerSession> session;
  std::shared_ptr<const protocol::RequestHeader> request;
  std::shared_ptr<buf::BufferedReader> from_client;

 private:
  Awaitable<Error> Steps() override {
    Result<std::shared_ptr<buf::Reader>> body = session->DecodeRequestBody(*request, from_client);
    if (!body) co_return body.error();
    Error err = co_await CopyData(**body, *writer);
    if (err) co_return newError("failed to transfer request").Base(err);
    co_return Error();
  }
};

// Server to client, as a relay's direction: the response header with the first response data,
// then the body. The header goes out even when no response data came.
class ResponseDirection final : public proxy::StepsDirection {
 public:
  std::shared_ptr<encoding::ServerSession> session;
  std::shared_ptr<const protocol::RequestHeader> request;
  protocol::ResponseHeader header;
  std::shared_ptr<Connection> conn;

 private:
  Awaitable<Error> Steps() override {
    auto to_client = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    Error err =
        co_await TransferResponse(session, request, header, to_client, reader, relay().timer());
    Error flushed = co_await to_client->Flush();
    (void)flushed;
    co_return err;
  }
};

// How the relay of a connection reports its failures: the steps' as they are.
constexpr proxy::RelayWords kRelayWords{newError, nullptr, nullptr};

}  // namespace

DefaultConfig GetDefaultValue(const Config& config) {
  if (config.has_default_()) return config.default_();
  DefaultConfig d;
  d.set_alter_id(kDefaultAlterIDs);
  d.set_level(0);
  return d;
}

UserByEmail::UserByEmail(const DefaultConfig& defaults)
    : default_level_(defaults.level()),
      default_alter_ids_(static_cast<uint16_t>(defaults.alter_id())) {}

bool UserByEmail::Add(std::shared_ptr<const protocol::MemoryUser> user) {
  std::string key = Lower(user->email);
  std::lock_guard lock(mu_);
  return cache_.try_emplace(std::move(key), std::move(user)).second;
}

std::pair<std::shared_ptr<const protocol::MemoryUser>, bool> UserByEmail::Get(
    std::string_view email) {
  std::string key = Lower(email);
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it != cache_.end()) return {it->second, true};
  Account account;
  account.set_id(uuid::New().String());
  account.set_alter_id(default_alter_ids_);
  // A freshly made UUID always parses.
  std::shared_ptr<const MemoryAccount> memory = common::Must2(AsAccount(account));
  auto user = std::make_shared<const protocol::MemoryUser>(
      protocol::MemoryUser{std::move(memory), key, default_level_});
  cache_.emplace(std::move(key), user);
  return {std::move(user), false};
}

bool UserByEmail::Remove(std::string_view email) {
  std::string key = Lower(email);
  std::lock_guard lock(mu_);
  return cache_.erase(key) > 0;
}

Handler::Handler(std::shared_ptr<features::policy::Manager> policy_manager,
                 std::shared_ptr<features::inbound::Manager> inbound_manager,
                 std::shared_ptr<TimedUserValidator> clients,
                 std::shared_ptr<encoding::SessionHistory> history, const Config& config)
    : policy_manager_(std::move(policy_manager)),
      inbound_handler_manager_(std::move(inbound_manager)),
      clients_(std::move(clients)),
      users_by_email_(GetDefaultValue(config)),
      detours_(config.has_detour() ? std::optional<DetourConfig>(config.detour()) : std::nullopt),
      session_history_(std::move(history)),
      secure_(config.secure_encryption_only()) {}

Result<std::shared_ptr<Handler>> Handler::New(const session::Context& ctx, const Config& config,
                                              Options options) {
  std::shared_ptr<features::policy::Manager> policy_manager;
  std::shared_ptr<features::inbound::Manager> inbound_manager;
  if (auto instance = core::FromContext(ctx)) {
    policy_manager = instance->GetFeature<features::policy::Manager>();
    inbound_manager = instance->GetFeature<features::inbound::Manager>();
  }
  Executor ex = task::DefaultLoops().Next();
  auto clients = TimedUserValidator::New(ex, protocol::DefaultIDHash, options.clock);
  auto history = encoding::SessionHistory::New(ex, options.clock);
  std::shared_ptr<Handler> handler(new Handler(std::move(policy_manager),
                                               std::move(inbound_manager), std::move(clients),
                                               std::move(history), config));
  for (const protocol::User& u : config.user()) {
    Result<std::shared_ptr<const protocol::MemoryUser>> user = protocol::ToMemoryUser(u);
    if (!user) {
      handler->Close();
      return std::unexpected(newError("failed to get Quorm user").Base(user.error()));
    }
    if (Error err = handler->AddUser(ctx, std::move(*user))) {
      handler->Close();
      return std::unexpected(newError("failed to initiate user").Base(err));
    }
  }
  return handler;
}

std::vector<net::Network> Handler::Network() const { return {net::Network::TCP}; }

features::policy::Session Handler::PolicyFor(uint32_t level) const {
  return policy_manager_ ? policy_manager_->ForLevel(level) : features::policy::SessionDefault();
}

Error Handler::AddUser(session::Context, std::shared_ptr<const protocol::MemoryUser> user) {
  // A user of another protocol could never authenticate here.
  if (!user || dynamic_cast<const MemoryAccount*>(user->account.get()) == nullptr) {
    return newError("not a Quorm account");
  }
  if (!user->email.empty() && !users_by_email_.Add(user)) {
    return newError("User ", user->email, " already exists.");
  }
  return clients_->Add(*user);
}

Error Handler::RemoveUser(session::Context, std::string_view email) {
  if (email.empty()) return newError("Email must not be empty.");
  if (!users_by_email_.Remove(email)) return newError("User ", std::string(email), " not found.");
  clients_->Remove(email);
  return Error();
}

std::shared_ptr<const protocol::MemoryUser> Handler::GetUser(std::string_view email) {
  auto [user, found] = users_by_email_.Get(email);
  if (!found) clients_->Add(*user);
  return user;
}

Error Handler::Close() {
  std::vector<Error> errs;
  if (Error err = clients_->Close()) errs.push_back(err);
  if (Error err = session_history_->Close()) errs.push_back(err);
  if (errs.empty()) return Error();
  if (errs.size() == 1) return errs[0];
  return task::MultiError(errs);
}

std::shared_ptr<const protocol::CommandSwitchAccount> Handler::GenerateCommand(
    const session::Context& ctx, const protocol::RequestHeader& request) {
  if (!detours_) return nullptr;
  std::shared_ptr<features::inbound::Manager> manager = inbound_handler_manager_.lock();
  if (!manager) return nullptr;
  const session::ID id = session::ExportIDToError(ctx);
  const std::string& tag = detours_->to();
  Result<std::shared_ptr<features::inbound::Handler>> detour = manager->GetHandler(ctx, tag);
  if (!detour) {
    errors::WriteToLog(
        newError("failed to get detour handler: ", tag).AtWarning().Base(detour.error()), id);
    return nullptr;
  }
  features::inbound::RandomInboundProxy pick = (*detour)->GetRandomInboundProxy();
  auto detour_quorm = std::dynamic_pointer_cast<Handler>(pick.proxy);
  if (!detour_quorm) return nullptr;

  // A port whose time is already up is announced as valid for 0 minutes; a negative count would
  // otherwise reach the byte as a long validity.
  const int32_t minutes = std::clamp(pick.minutes, 0, kMaxCommandMinutes);
  errors::WriteToLog(
      newError("pick detour handler for port ", pick.port.Value(), " for ", minutes, " minutes.")
          .AtDebug(),
      id);

  std::shared_ptr<const protocol::MemoryUser> user =
      detour_quorm->GetUser(request.user ? request.user->email : std::string());
  if (!user) return nullptr;
  const auto* account = dynamic_cast<const MemoryAccount*>(user->account.get());
  if (account == nullptr) common::Must(newError("a Quorm detour user has a foreign account"));

  auto command = std::make_shared<protocol::CommandSwitchAccount>();
  command->port = pick.port;
  command->id = account->ID().UUID();
  command->alter_ids = static_cast<uint16_t>(account->AlterIDs().size());
  command->level = user->level;
  command->valid_min = static_cast<uint8_t>(minutes);
  return command;
}

Awaitable<Error> Handler::Process(session::Context ctx, net::Network,
                                  std::shared_ptr<Connection> conn,
                                  std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  const session::ID id = session::ExportIDToError(ctx);
  // The user is known only after the header: the client gets the handshake time of level 0.
  const features::policy::Session handshake_policy = PolicyFor(0);
  Error err =
      conn->SetReadDeadline(transport::internet::Clock::now() +
                            std::chrono::duration_cast<transport::internet::Clock::duration>(
                                handshake_policy.timeouts.handshake));
  if (err) co_return newError("unable to set read deadline").AtWarning().Base(err);

  const std::string remote = conn->RemoteAddr().NetAddr();
  // The body follows the header on the same reader, so bytes read ahead are not lost.
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  auto server_session = std::make_shared<encoding::ServerSession>(clients_, session_history_);
  Result<protocol::RequestHeader> decoded = co_await server_session->DecodeRequestHeader(reader);
  if (!decoded) {
    // A client that went away before its request was complete is no refusal.
    if (buf::IsEndOfStream(decoded.error())) co_return decoded.error();
    RecordAccess(remote, {}, log::kAccessRejected, decoded.error());
    co_return newError("invalid request from ", remote).Base(decoded.error());
  }
  auto request = std::make_shared<const protocol::RequestHeader>(std::move(*decoded));

  if (secure_ && IsWeak(request->security)) {
    RecordAccess(remote, {}, log::kAccessRejected, std::string("Insecure encryption"));
    co_return newError("client is using insecure encryption: ",
                       ::norrix::core::common::protocol::SecurityType_Name(request->security));
  }

  const net::Destination dest = request->Destination();
  if (request->command != protocol::RequestCommand::kMux) {
    RecordAccess(remote, dest.String(), log::kAccessAccepted, {});
  }
  errors::WriteToLog(newError("received request for ", dest.String()), id);

  err = conn->SetReadDeadline(transport::internet::TimePoint{});
  if (err) errors::WriteToLog(newError("unable to set back read deadline").Base(err), id);

  std::shared_ptr<session::Inbound> inbound = session::InboundFromContext(ctx);
  if (!inbound) common::Must(newError("no inbound metadata").AtError());
  inbound->user = request->user;

  const features::policy::Session policy = PolicyFor(request->user ? request->user->level : 0);
  auto relay =
      std::make_shared<proxy::RelayOf<RequestDirection, ResponseDirection, proxy::InboundRelay>>(
          kRelayWords);
  const Executor ex = co_await asio::this_coro::executor;
  relay->Prepare(ctx, ex, policy);
  Result<transport::Link> link = relay->Dispatch(*dispatcher, dest, policy);
  if (!link) {
    co_return newError("failed to dispatch request to ", dest.String()).Base(link.error());
  }
  relay->link = std::move(*link);
  relay->request.writer = relay->link.writer;
  relay->request.pass_end = true;
  relay->request.session = server_session;
  relay->request.request = request;
  relay->request.from_client = std::move(reader);
  relay->response.reader = relay->link.reader;
  relay->response.session = std::move(server_session);
  relay->response.request = std::move(request);
  relay->response.header.command = GenerateCommand(ctx, *relay->response.request);
  relay->response.conn = std::move(conn);
  co_return co_await proxy::RunRelay(ctx, std::move(relay));
}

void Register() {
  common::Must(common::RegisterConfig<Config>([](const session::Context& ctx, const Config& config)
                                                  -> Result<std::shared_ptr<common::Object>> {
    auto handler = Handler::New(ctx, config);
    if (!handler) return std::unexpected(handler.error());
    return *handler;
  }));
}

}  // namespace norrix::proxy::quorm::inbound
