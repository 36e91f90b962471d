// The SOCKS 4/4a/5 server handshake (with and without username/password) over a peer's bytes.

#include <memory>

#include "core/proxy/socks/protocol.h"
#include "fuzz/fuzz.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the server's settings; the peer's bytes follow.
  const uint8_t mode = data[0];
  std::span<const uint8_t> wire(data + 1, size - 1);
  auto config = std::make_shared<proxy::socks::ServerConfig>();
  if (mode & 1) {
    config->set_auth_type(proxy::socks::AuthType::PASSWORD);
    (*config->mutable_accounts())["user"] = "pass";
  }
  config->set_udp_enabled((mode & 2) != 0);
  proxy::socks::ServerSession session(config, net::Port(1080));
  bool udp_reply = false;
  session.SetBeforeUDPReply([&] { udp_reply = true; });
  fuzz::InputReader reader(wire, fuzz::ReadSizeFor(wire));
  fuzz::SinkWriter writer;
  auto r = fuzz::RunSync(session.Handshake(reader, writer));
  if (r && r->command == protocol::RequestCommand::kUDP && !udp_reply) __builtin_trap();
  return 0;
}
