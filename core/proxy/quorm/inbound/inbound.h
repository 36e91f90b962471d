#pragma once
// The Quorm inbound: the server side of Quorm over stream connections.
//
// Per connection it authenticates and decodes the request opening, dispatches the request's
// destination and relays both bodies with the body security the client chose. The response
// header goes out together with the first response data. When the inbound names a detour, every
// response header carries a switch-account command that moves the client to the detour's Quorm
// inbound, with a user that inbound knows (made for the client's e-mail when it has none).
//
// The handler also serves as the UserManager through which users are added and removed at run
// time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/asio.h"
#include "core/common/common.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/headers.h"
#include "core/common/protocol/user.h"
#include "core/features/inbound/inbound.h"
#include "core/features/policy/policy.h"
#include "core/proxy/proxy.h"
#include "core/proxy/quorm/encoding/history.h"
#include "core/proxy/quorm/inbound/config.pb.h"
#include "core/proxy/quorm/validator.h"

namespace norrix::proxy::quorm::inbound {

inline constexpr errors::Component newError{"core/proxy/quorm/inbound"};

using Config = ::norrix::core::proxy::quorm::inbound::Config;
using DefaultConfig = ::norrix::core::proxy::quorm::inbound::DefaultConfig;
using DetourConfig = ::norrix::core::proxy::quorm::inbound::DetourConfig;

// The configured defaults of created users, or 32 alternate IDs at level 0 when there are none.
DefaultConfig GetDefaultValue(const Config& config);

// The handler's users by lower-cased e-mail. Users with an empty e-mail are never added; Get
// creates the users that detour commands hand out. Thread-safe.
class UserByEmail {
 public:
  explicit UserByEmail(const DefaultConfig& defaults);

  // Stores the user under its lower-cased e-mail; false, changing nothing, when that key exists.
  bool Add(std::shared_ptr<const protocol::MemoryUser> user);
  // The user stored under the lower-cased e-mail and true; or a new user made and stored under it
  // and false: a fresh random ID with the default number of alternate IDs and the default level.
  std::pair<std::shared_ptr<const protocol::MemoryUser>, bool> Get(std::string_view email);
  // Deletes the entry of the lower-cased e-mail; false when there was none.
  bool Remove(std::string_view email);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const protocol::MemoryUser>> cache_;
  const uint32_t default_level_;
  const uint16_t default_alter_ids_;
};

// What a test may replace.
struct Options {
  // The current second, for the user validator and the replay history.
  TimedUserValidator::Clock clock = protocol::NowTime;
};

class Handler final : public proxy::Inbound, public proxy::UserManager, public common::Closable {
 public:
  // Builds the handler and adds the configured users in order: "failed to get Quorm user" when a
  // user cannot be converted, "failed to initiate user" when adding one fails. The policy manager
  // and the inbound handler manager (for the detour) come from the instance in the context when
  // there is one.
  static Result<std::shared_ptr<Handler>> New(const session::Context& ctx, const Config& config,
                                              Options options = {});

  // TCP only: UDP arrives as Quorm requests inside stream connections.
  std::vector<net::Network> Network() const override;

  // Serves one connection: decodes the request under the level-0 handshake deadline, dispatches
  // its destination and relays the bodies until both directions end. A connection that closes
  // before its request is complete ends with the decoding error alone; any other refusal is
  // recorded as a rejected access and returned ("invalid request from ", "client is using
  // insecure encryption: ").
  Awaitable<Error> Process(session::Context ctx, net::Network network,
                           std::shared_ptr<transport::internet::Connection> conn,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher) override;

  // "User <email> already exists." when the e-mail (ignoring letter case) is taken; a user with an
  // empty e-mail is only added to the validator. A user without a Quorm account is refused.
  Error AddUser(session::Context ctx, std::shared_ptr<const protocol::MemoryUser> user) override;
  // "Email must not be empty.", "User <email> not found.", else the user is refused from now on.
  Error RemoveUser(session::Context ctx, std::string_view email) override;
  // The user this handler knows under the e-mail; one it had to make is added to its validator.
  // Asked by the Quorm inbound whose detour this handler's inbound is.
  std::shared_ptr<const protocol::MemoryUser> GetUser(std::string_view email);

  // The switch-account command of a response to `request`: none without a detour, when the
  // detour handler cannot be found or holds no Quorm inbound. Otherwise it names the detour
  // port, valid for the minutes it has left (0 to 255), and the user the detour keeps for the
  // request user's e-mail.
  std::shared_ptr<const protocol::CommandSwitchAccount> GenerateCommand(
      const session::Context& ctx, const protocol::RequestHeader& request);

  // Stops the validator's refresh and the replay history's clean-up; both errors are joined.
  // Repeated calls are harmless.
  Error Close() override;

  const std::shared_ptr<TimedUserValidator>& validator() const { return clients_; }
  const std::shared_ptr<encoding::SessionHistory>& history() const { return session_history_; }

 private:
  Handler(std::shared_ptr<features::policy::Manager> policy_manager,
          std::shared_ptr<features::inbound::Manager> inbound_manager,
          std::shared_ptr<TimedUserValidator> clients,
          std::shared_ptr<encoding::SessionHistory> history, const Config& config);

  features::policy::Session PolicyFor(uint32_t level) const;

  const std::shared_ptr<features::policy::Manager> policy_manager_;
  // Weak: the manager holds the handler that holds this proxy.
  const std::weak_ptr<features::inbound::Manager> inbound_handler_manager_;
  const std::shared_ptr<TimedUserValidator> clients_;
  UserByEmail users_by_email_;
  const std::optional<DetourConfig> detours_;
  std::shared_ptr<encoding::SessionHistory> session_history_;
  const bool secure_;
};

// Registers the creator of the Quorm inbound (Config). Called once at start-up.
void Register();

}  // namespace norrix::proxy::quorm::inbound
