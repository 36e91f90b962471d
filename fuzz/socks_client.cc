// The SOCKS 5 client handshake over a server's replies: CONNECT and UDP ASSOCIATE, with and
// without credentials.

#include <memory>

#include "core/common/protocol/user.h"
#include "core/proxy/socks/config.h"
#include "core/proxy/socks/protocol.h"
#include "fuzz/fuzz.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> wire(data + 1, size - 1);
  protocol::RequestHeader request;
  request.version = 5;
  // The low three bits are independent: mode 6 is a TCP request to the domain name with
  // credentials, mode 1 is UDP to the IP address without them.
  request.command = (mode & 1) ? protocol::RequestCommand::kUDP : protocol::RequestCommand::kTCP;
  request.address = (mode & 2) ? net::DomainAddress("example.com") : net::ParseAddress("127.0.0.1");
  request.port = net::Port(80);
  // Without this bit request.user stays null, which is the no-credentials case.
  if (mode & 4) {
    proxy::socks::AccountMessage account;
    account.set_username("user");
    account.set_password("pass");
    request.user = std::make_shared<protocol::MemoryUser>(
        protocol::MemoryUser{proxy::socks::AsAccount(account), "", 0});
  }
  // All replies are fixed before the handshake starts, so they can't react to what the client
  // writes; the sink accepts every write in full.
  fuzz::InputReader reader(wire, fuzz::ReadSizeFor(wire));
  fuzz::SinkWriter writer;
  (void)fuzz::RunSync(proxy::socks::ClientHandshake(request, reader, writer));
  return 0;
}
