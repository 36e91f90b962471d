/*
 * Carries one proxied session to an upstream server and back. Process picks and dials a server,
 * builds the request header from the session's target and the server's user, and hands both
 * directions to a relay: one writes header and body to the server, the other decodes the response
 * and copies it to the client's link. The response direction also passes the header's command to
 * HandleCommand, which adds announced servers to the list the picker draws from, so one session's
 * answer can change where later ones go. Register reads the padding switch, which default-built
 * Options copy, so it has to run before handlers are created.
 */
#include "core/proxy/quorm/outbound/outbound.h"

#include <algorithm>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/common.h"
#include "core/common/mux/marker.h"
#include "core/common/platform/platform.h"
#include "core/common/protocol/id.h"
#include "core/common/registry.h"
#include "core/common/serial/string.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/proxy/quorm/account.h"
#include "core/proxy/quorm/encoding/body.h"
#include "core/proxy/quorm/encoding/client.h"
#include "core/proxy/relay.h"

namespace norrix::proxy::quorm::outbound {
namespace {

using protocol::SecurityType;
using transport::internet::ConnectionPtr;
using SystemClock = std::chrono::system_clock;

// The pause grows by one step per failed attempt, starting at none: 0, 200, 400, 600 and 800 ms,
// so a session whose dials all fail spends 2000 ms in pauses alone.
constexpr uint32_t kDialAttempts = 5;
constexpr uint32_t kDialStepMs = 200;
// How long the request header waits for the first payload to travel with it.
constexpr std::chrono::milliseconds kFirstPayloadWait{100};

// Relaxed order is enough for this flag, as no other data is published through it.
std::atomic<bool> g_padding{false};

// Expiry times are kept as one integer so that they fit a single atomic and can be compared and
// exchanged whole.
int64_t ToNs(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Session to server: the request opening with the first payload, then the body.
Awaitable<Error> TransferRequest(std::shared_ptr<encoding::ClientSession> session,
                                 std::shared_ptr<const protocol::RequestHeader> request,
                                 ConnectionPtr conn, std::shared_ptr<buf::Reader> link_reader,
                                 std::shared_ptr<signal::ActivityTimer> timer) {
  // The header goes into a buffer instead of straight to the connection, which is what lets the
  // first payload travel with it. The body writer is built on the same buffer, so the header has
  // to be encoded first to come first on the wire.
  auto writer = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  Error err = co_await session->EncodeRequestHeader(*request, *writer);
  if (err) co_return newError("failed to encode request").AtWarning().Base(err);
  Result<std::shared_ptr<buf::Writer>> body = session->EncodeRequestBody(*request, writer);
  if (!body) co_return body.error();

  // A payload that comes soon travels with the header; a session whose server speaks first gets
  // its header out after the wait.
  err = co_await buf::CopyOnceTimeout(*link_reader, **body, kFirstPayloadWait);
  // Running out of time, or a reader that has no timed read, is no failure: the header then goes
  // without a payload. Any other error ends the direction, a plain end of stream included, so an
  // uplink closed before its first byte fails here with EOF.
  if (err && errors::Cause(err) != buf::NotTimeoutReaderError() &&
      errors::Cause(err) != buf::ReadTimeoutError()) {
    co_return newError("failed to write first payload").Base(err);
  }
  co_return co_await encoding::FinishBody(*writer, *link_reader, **body, *request, timer);
}

// Session to server, as a relay's direction.
class RequestDirection final : public proxy::StepsDirection {
 public:
  // Shared with the response direction, because the response is decoded by the same session object
  // that encoded the request.
  std::shared_ptr<encoding::ClientSession> session;
  std::shared_ptr<const protocol::RequestHeader> header;
  ConnectionPtr conn;

 private:
  Awaitable<Error> Steps() override {
    return TransferRequest(session, header, conn, reader, relay().timer());
  }
};

// Server to session: the response header (with a command the handler learns from), then the
// body; the server's end travels on to the client.
class ResponseDirection final : public proxy::StepsDirection {
 public:
  // A strong reference, so that the handler still exists when the response header arrives.
  std::shared_ptr<Handler> handler;
  std::shared_ptr<encoding::ClientSession> session;
  std::shared_ptr<const protocol::RequestHeader> header;
  ConnectionPtr conn;
  // The server this session dialed; a switch-account command without a host means this address.
  net::Destination server;

 private:
  Awaitable<Error> Steps() override {
    // One buffered reader serves both header and body. Bytes read past the end of the header stay
    // in its buffer, and a second reader on the connection would miss them.
    auto from_server = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
    Result<protocol::ResponseHeader> response = co_await session->DecodeResponseHeader(from_server);
    if (!response) co_return newError("failed to read header").Base(response.error());
    // Runs before the body is copied, so an announced server can be picked by other sessions while
    // this one is still relaying. A response without a command passes null, which HandleCommand
    // accepts.
    handler->HandleCommand(response->command.get(), server, header->security);
    Result<std::shared_ptr<buf::Reader>> body = session->DecodeResponseBody(*header, from_server);
    if (!body) co_return body.error();
    co_return co_await CopyData(**body, *writer);
  }
};

// How the relay over the server's connection reports its failures: the steps' as they are.
constexpr proxy::RelayWords kRelayWords{newError, nullptr, nullptr};

}  // namespace

// A learned server's validity: until a point in time that a later announcement may move while
// the entry is still valid.
class Handler::LearnedValidity final : public protocol::ValidationStrategy {
 public:
  explicit LearnedValidity(SystemClock::time_point until) : until_ns_(ToNs(until)) {}
  bool IsValid() const override {
    return until_ns_.load(std::memory_order_relaxed) > ToNs(SystemClock::now());
  }
  // Zero is the clock's epoch, long past, so IsValid turns false at once and Renew can no longer
  // succeed.
  void Invalidate() override { until_ns_.store(0, std::memory_order_relaxed); }
  // Moves the end to `until` when the entry is still valid. An entry that has run out may already
  // be gone from the server list, so it is never revived.
  bool Renew(SystemClock::time_point until) {
    int64_t current = until_ns_.load(std::memory_order_relaxed);
    while (current > ToNs(SystemClock::now())) {
      // A failed exchange reloads `current`, and the loop tests it again: if Invalidate stored 0
      // in between, Renew returns false instead of overwriting it. The new end may also be earlier
      // than the old one, so an entry with 9 minutes left that is announced for 5 ends in 5, and
      // one announced for 0 runs out at once.
      if (until_ns_.compare_exchange_weak(current, ToNs(until), std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  int64_t UntilNs() const { return until_ns_.load(std::memory_order_relaxed); }

 private:
  // Atomic because a session picking a server may ask for validity while HandleCommand changes it
  // under learned_mu_, a lock that picking does not take.
  std::atomic<int64_t> until_ns_;
};

bool ReadPaddingFlag() {
  const std::string value = platform::NewEnvFlag("norrix.quorm.padding").GetValue([] {
    return std::string(kPaddingUnset);
  });
  // The comparison is exact, so the same words in lower case count as a value and turn padding on.
  return value != kPaddingUnset;
}

bool PaddingEnabled() { return g_padding.load(std::memory_order_relaxed); }

uint8_t RequestOptions(SecurityType security, bool padding) {
  // The bits add up in order: LEGACY stays at 0x01, NONE gains the size mask and becomes 0x05, and
  // AES128_GCM gains padding as well and becomes 0x0D.
  uint8_t option = encoding::kOptionChunked;
  if (security == SecurityType::AES128_GCM || security == SecurityType::CHACHA20_POLY1305 ||
      security == SecurityType::NONE) {
    option |= encoding::kOptionSizeMask;
  }
  // Padding lengths come from the size mask's stream: without it there is no source of them.
  if ((option & encoding::kOptionSizeMask) != 0 &&
      (padding || security == SecurityType::AUTO || security == SecurityType::AES128_GCM ||
       security == SecurityType::CHACHA20_POLY1305)) {
    option |= encoding::kOptionPadding;
  }
  return option;
}

protocol::RequestCommand CommandFor(const net::Destination& target) {
  // The marker is tested before the network, so a UDP target with the marker's domain is still
  // Mux. The family test comes first so that Domain() is asked of domain addresses only.
  if (target.address && net::IsDomain(target.address.Family()) &&
      target.address.Domain() == mux::kMuxMarkerDomain) {
    return protocol::RequestCommand::kMux;
  }
  if (target.network == net::Network::UDP) return protocol::RequestCommand::kUDP;
  return protocol::RequestCommand::kTCP;
}

// The picker is built from the member `server_list_`, as the parameter has been moved from by
// then. This relies on `server_list_` being declared before `server_picker_` in the class.
Handler::Handler(std::shared_ptr<protocol::ServerList> servers,
                 std::shared_ptr<features::policy::Manager> policy_manager, Options options)
    : server_list_(std::move(servers)),
      server_picker_(server_list_),
      policy_manager_(std::move(policy_manager)),
      options_(std::move(options)) {}

Result<std::shared_ptr<Handler>> Handler::New(const session::Context& ctx, const Config& config,
                                              Options options) {
  auto servers = std::make_shared<protocol::ServerList>();
  for (const protocol::ServerEndpoint& endpoint : config.receiver()) {
    Result<std::shared_ptr<protocol::ServerSpec>> server = protocol::NewServerSpecFromPB(endpoint);
    if (!server)
      return std::unexpected(newError("failed to parse server spec").Base(server.error()));
    // Process expects each server to yield a user with a Quorm account and hands a missing one to
    // common::Must, so such servers have to be refused here, before any session starts.
    if (endpoint.user().empty()) {
      return std::unexpected(
          newError("no user for server ", (*server)->Destination().NetAddr()).AtError());
    }
    // Sessions need Quorm accounts; another protocol's account is a configuration error.
    for (const protocol::User& u : endpoint.user()) {
      if (u.account().type() != Account::descriptor()->full_name()) {
        return std::unexpected(newError("not a Quorm account: ", u.account().type()).AtError());
      }
    }
    servers->AddServer(std::move(*server));
  }
  if (servers->Size() == 0) return std::unexpected(newError("0 target server").AtError());
  std::shared_ptr<features::policy::Manager> policy_manager;
  // Without an instance in the context the manager stays null, and PolicyFor falls back to the
  // default session policy.
  if (auto instance = core::FromContext(ctx)) {
    policy_manager = instance->GetFeature<features::policy::Manager>();
  }
  return std::make_shared<Handler>(std::move(servers), std::move(policy_manager),
                                   std::move(options));
}

features::policy::Session Handler::PolicyFor(uint32_t level) const {
  return policy_manager_ ? policy_manager_->ForLevel(level) : features::policy::SessionDefault();
}

void Handler::HandleCommand(const protocol::ResponseCommand* command,
                            const net::Destination& server, SecurityType security) {
  // The cast gives null both for a null command and for a command of another type, so one test
  // covers both.
  const auto* sa = dynamic_cast<const protocol::CommandSwitchAccount*>(command);
  if (sa == nullptr) return;
  const net::Destination dest = net::TCPDestination(sa->host ? sa->host : server.address, sa->port);
  const SystemClock::time_point until = SystemClock::now() + std::chrono::minutes(sa->valid_min);
  // The destination is resolved before it enters the key, so an announcement without a host and
  // one naming the answering server's own address share an entry. Minutes and security are left
  // out: a different duration renews the entry, and a renewed entry keeps the security it was
  // learned with.
  const std::string key =
      serial::Concat(dest.String(), "|", sa->id.String(), "|", sa->alter_ids, "|", sa->level);

  // Held from the lookup to the insertion, so that two responses with the same announcement cannot
  // both add it.
  std::lock_guard lock(learned_mu_);
  // Entries whose time is up are left to the list, which drops them (below, or when picked).
  std::erase_if(learned_, [](const auto& e) { return !e.second.validity->IsValid(); });
  if (auto it = learned_.find(key); it != learned_.end()) {
    if (it->second.validity->Renew(until)) return;
    // Reached when the entry ran out between the sweep above and Renew. It is forgotten here and,
    // if minutes were announced, added afresh below.
    learned_.erase(it);
  }
  if (sa->valid_min > 0) {
    // Only learned entries count towards the cap, so configured servers are never pushed out: with
    // one of them the list ends at 1 + 32 = 33. The entry to drop is chosen among those already
    // present, so a new one gets in even if it would end first.
    if (learned_.size() >= kMaxLearnedServers) {
      auto first_to_end = std::min_element(learned_.begin(), learned_.end(), [](auto& a, auto& b) {
        return a.second.validity->UntilNs() < b.second.validity->UntilNs();
      });
      // Erasing the map entry alone would leave the server in the list; the loop at the end
      // removes it because it is now invalid.
      first_to_end->second.validity->Invalidate();
      learned_.erase(first_to_end);
    }
    protocol::ID primary = protocol::NewID(sa->id);
    std::vector<protocol::ID> alter_ids = protocol::NewAlterIDs(primary, sa->alter_ids);
    // The learned server is spoken to with the security of the session that learned it.
    auto account =
        std::make_shared<const MemoryAccount>(std::move(primary), std::move(alter_ids), security);
    auto user = std::make_shared<const protocol::MemoryUser>(
        protocol::MemoryUser{std::move(account), std::string(), sa->level});
    auto validity = std::make_unique<LearnedValidity>(until);
    // The pointer is taken before ownership moves into the server spec, and is stored beside that
    // spec, which keeps it usable.
    LearnedValidity* raw = validity.get();
    auto server = protocol::NewServerSpec(dest, std::move(validity), {std::move(user)});
    server_list_->AddServer(server);
    learned_.emplace(key, Learned{std::move(server), raw});
  }
  // Removes every entry that is no longer valid: looking a position up drops invalid servers
  // there.
  for (size_t i = 0; i < server_list_->Size(); ++i) server_list_->GetServer(i);
}

Awaitable<Error> Handler::Process(session::Context ctx, transport::Link link,
                                  transport::internet::Dialer& dialer) {
  const session::ID id = session::ExportIDToError(ctx);

  ConnectionPtr conn;
  std::shared_ptr<protocol::ServerSpec> server;
  retry::Strategy dial_retry = retry::ExponentialBackoff(kDialAttempts, kDialStepMs);
  if (options_.sleeper) dial_retry.SetSleeper(options_.sleeper);
  // The server is picked inside the attempt, so a refused dial moves on to the next one: with a, b
  // and c all refusing, the attempts go to a, b, c, a, b. The captured references leave the pair
  // that worked in `server` and `conn`.
  Error err = co_await dial_retry.On([&]() -> Awaitable<Error> {
    server = server_picker_.PickServer();
    if (!server) co_return newError("no server available");
    Result<ConnectionPtr> dialed = co_await dialer.Dial(ctx, server->Destination());
    if (!dialed) co_return dialed.error();
    conn = std::move(*dialed);
    co_return Error();
  });
  if (err) co_return newError("failed to find an available destination").AtWarning().Base(err);

  // Closes the server connection on every way out until the relay has it.
  struct CloseOnExit {
    ConnectionPtr conn;
    ~CloseOnExit() {
      if (conn) conn->Close();
    }
  } close_conn{conn};

  std::shared_ptr<session::Outbound> outbound = session::OutboundFromContext(ctx);
  // This comes after the dial, so a session without a target already has an open connection here,
  // and `close_conn` is what ends it.
  if (!outbound || !outbound->target.IsValid()) {
    co_return newError("target not specified").AtError();
  }
  const net::Destination target = outbound->target;
  const net::Destination server_dest = server->Destination();
  errors::WriteToLog(
      newError("tunneling request to ", target.String(), " via ", server_dest.NetAddr()), id);

  std::shared_ptr<const protocol::MemoryUser> user = server->PickUser();
  const auto* account = user ? dynamic_cast<const MemoryAccount*>(user->account.get()) : nullptr;
  // New and HandleCommand both see to it that a server has a Quorm user, so a null here means a
  // broken rule inside the handler and not a bad session.
  if (account == nullptr) common::Must(newError("a Quorm server needs users with Quorm accounts"));

  auto request = std::make_shared<protocol::RequestHeader>();
  request->version = 1;
  request->user = user;
  request->command = CommandFor(target);
  request->address = target.address;
  request->port = target.port;
  request->security = account->Security();
  // Depends on the security set on the line before.
  request->option = RequestOptions(request->security, options_.padding);
  std::shared_ptr<const protocol::RequestHeader> header = request;

  auto session = std::make_shared<encoding::ClientSession>(protocol::DefaultIDHash);
  auto relay =
      std::make_shared<proxy::RelayOf<RequestDirection, ResponseDirection, proxy::OutboundRelay>>(
          kRelayWords);
  const Executor ex = co_await asio::this_coro::executor;
  // The level is that of the upstream server's user, so sessions through a learned server follow
  // the level its command announced.
  relay->Prepare(ctx, ex, PolicyFor(user->level));
  relay->request.reader = link.reader;
  relay->request.session = session;
  relay->request.header = header;
  relay->request.conn = conn;
  relay->response.writer = link.writer;
  relay->response.pass_end = true;
  // Needs the handler to be owned by a shared_ptr, as New makes it.
  relay->response.handler = shared_from_this();
  relay->response.session = std::move(session);
  relay->response.header = std::move(header);
  relay->response.conn = conn;
  relay->response.server = server_dest;
  // The relay closes the connection from now on.
  relay->conn = std::move(close_conn.conn);
  co_return co_await proxy::RunRelay(ctx, std::move(relay));
}

void Register() {
  // Stored before the creator is registered, so that handlers made through it, which take default
  // Options, find the switch already read.
  g_padding.store(ReadPaddingFlag(), std::memory_order_relaxed);
  common::Must(common::RegisterConfig<Config>([](const session::Context& ctx, const Config& config)
                                                  -> Result<std::shared_ptr<common::Object>> {
    auto handler = Handler::New(ctx, config);
    if (!handler) return std::unexpected(handler.error());
    return *handler;
  }));
}

}  // namespace norrix::proxy::quorm::outbound
