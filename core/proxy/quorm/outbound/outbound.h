#pragma once
// The Quorm outbound: the client side of Quorm.
//
// Per session it dials one of its upstream servers (round-robin, up to 5 attempts with a growing
// pause), sends the request opening together with the first payload, and relays both bodies. A
// switch-account command in a response header makes the announced server one of the upstream
// servers for the announced minutes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/common/protocol/headers.h"
#include "core/common/protocol/server_spec.h"
#include "core/common/retry/retry.h"
#include "core/features/policy/policy.h"
#include "core/proxy/proxy.h"
#include "core/proxy/quorm/outbound/config.pb.h"

namespace norrix::proxy::quorm::outbound {

inline constexpr errors::Component newError{"core/proxy/quorm/outbound"};

using Config = ::norrix::core::proxy::quorm::outbound::Config;

// The value of norrix.quorm.padding that leaves padding off; any other value, the empty one
// included, turns it on.
inline constexpr std::string_view kPaddingUnset = "NOT_DEFINED_AT_ALL";

// Reads norrix.quorm.padding (or NORRIX_QUORM_PADDING) now.
bool ReadPaddingFlag();
// The process-wide padding switch, read once by Register (off before that).
bool PaddingEnabled();

// The option byte of a request: chunked always; size masking for AES128_GCM, CHACHA20_POLY1305
// and NONE; padding on top of size masking for the AEAD securities, and for NONE when `padding`.
uint8_t RequestOptions(protocol::SecurityType security, bool padding);

// The request command for a target: Mux for the multiplexing marker's domain (any port), else UDP
// for a UDP target, else TCP.
protocol::RequestCommand CommandFor(const net::Destination& target);

// At most this many servers learned from switch-account commands are kept at a time.
inline constexpr size_t kMaxLearnedServers = 32;

// What a test may replace.
struct Options {
  bool padding = PaddingEnabled();
  // The pause between dial attempts; empty: a timer.
  retry::Strategy::Sleeper sleeper;
};

class Handler final : public proxy::Outbound, public std::enable_shared_from_this<Handler> {
 public:
  // Owned by a shared_ptr: sessions keep the handler alive.
  Handler(std::shared_ptr<protocol::ServerList> servers,
          std::shared_ptr<features::policy::Manager> policy_manager, Options options = {});

  // The handler of the configuration: an error naming the failed entry when a server cannot be
  // converted; a configuration without servers, with a server without users, or with a user
  // whose account is not a Quorm account, is refused.
  static Result<std::shared_ptr<Handler>> New(const session::Context& ctx, const Config& config,
                                              Options options = {});

  // Relays one session through an upstream server. Never interrupts the link itself.
  Awaitable<Error> Process(session::Context ctx, transport::Link link,
                           transport::internet::Dialer& dialer) override;

  // Acts on the command of a response that came from `server` to a session that used `security`:
  // a switch-account command adds its server (the host defaults to `server`'s address) with one
  // user of the announced ID, alternate IDs and level, valid for the announced minutes. An
  // announcement of a server and user already learned and still valid renews that entry instead;
  // one valid for 0 minutes adds nothing; beyond kMaxLearnedServers the entry that expires first
  // is dropped. Other commands are ignored.
  void HandleCommand(const protocol::ResponseCommand* command, const net::Destination& server,
                     protocol::SecurityType security);

  const std::shared_ptr<protocol::ServerList>& servers() const { return server_list_; }

 private:
  class LearnedValidity;
  struct Learned {
    std::shared_ptr<protocol::ServerSpec> server_spec;  // keeps `validity` alive
    LearnedValidity* validity;
  };

  features::policy::Session PolicyFor(uint32_t level) const;

  const std::shared_ptr<protocol::ServerList> server_list_;
  protocol::RoundRobinServerPicker server_picker_;
  const std::shared_ptr<features::policy::Manager> policy_manager_;
  const Options options_;
  std::mutex learned_mu_;  // taken before the server list's lock
  std::unordered_map<std::string, Learned> learned_;
};

// Reads the padding switch and registers the creator of the Quorm outbound (Config). Called once
// at start-up.
void Register();

}  // namespace norrix::proxy::quorm::outbound
