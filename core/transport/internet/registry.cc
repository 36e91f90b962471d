// The dial and listen registries and the two entry points that use them.

#include <map>

#include "core/common/net/network.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"

namespace norrix::transport::internet {

namespace {

// Holds one map per function type F, so a dialer and a listener may share a name without clashing.
// The map is built on the first call, which lets code register during static initialization in
// whatever order files are initialized, and it is never deleted, so it outlives static
// destructors. The std::less<> comparator lets Find look up a string_view without building a
// std::string.
template <typename F>
std::map<std::string, F, std::less<>>& Table() {
  static auto* m = new std::map<std::string, F, std::less<>>();
  return *m;
}

// Returns null for an unregistered name. Otherwise the pointer refers to the map's own element,
// which later insertions do not move, so Dial may hold it across a suspension.
template <typename F>
const F* Find(std::string_view name) {
  auto& m = Table<F>();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

Error RegisterTransportDialer(std::string name, DialFunc dial) {
  auto& m = Table<DialFunc>();
  // The first registration wins; a duplicate leaves the table untouched. The check must come
  // before the moves, since the message still needs the name.
  if (m.contains(name)) return newError(name, " dialer already registered").AtError();
  m.emplace(std::move(name), std::move(dial));
  return {};
}

Error RegisterTransportListener(std::string name, ListenFunc listen) {
  auto& m = Table<ListenFunc>();
  if (m.contains(name)) return newError(name, " listener already registered.").AtError();
  m.emplace(std::move(name), std::move(listen));
  return {};
}

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings) {
  if (dest.network == net::Network::TCP) {
    if (!settings) {
      auto made = ToMemoryStreamConfig(nullptr);
      if (!made) {
        co_return std::unexpected(
            newError("failed to create default stream settings").Base(made.error()));
      }
      settings = std::move(*made);
    }
    // TCP picks its dialer by the settings' protocol name, which is why null settings had to be
    // replaced first.
    const DialFunc* dial = Find<DialFunc>(settings->protocol_name);
    if (dial == nullptr) {
      co_return std::unexpected(
          newError(settings->protocol_name, " dialer not registered").AtError());
    }
    co_return co_await (*dial)(std::move(ctx), std::move(dest), std::move(settings));
  }
  if (dest.network == net::Network::UDP) {
    // UDP has one fixed key and ignores the protocol name; the settings go to the dialer as they
    // came, possibly null.
    const DialFunc* dial = Find<DialFunc>("udp");
    if (dial == nullptr) co_return std::unexpected(newError("UDP dialer not registered").AtError());
    co_return co_await (*dial)(std::move(ctx), std::move(dest), std::move(settings));
  }
  co_return std::unexpected(
      newError("unknown network ", std::string(net::NetworkName(dest.network))));
}

Result<ListenerPtr> ListenTCP(session::Context ctx, net::Address address, net::Port port,
                              StreamSettings settings, ConnHandler handler) {
  if (!settings) {
    auto made = ToMemoryStreamConfig(nullptr);
    if (!made) {
      return std::unexpected(
          newError("failed to create default stream settings").Base(made.error()));
    }
    settings = std::move(*made);
  }
  // Only this exact spelling is replaced by an IP address; other domains reach the listener
  // unchanged.
  if (address && net::IsDomain(address.Family()) && address.Domain() == "localhost") {
    address = net::LocalHostIP();
  }
  const ListenFunc* listen = Find<ListenFunc>(settings->protocol_name);
  if (listen == nullptr) {
    return std::unexpected(
        newError(settings->protocol_name, " listener not registered.").AtError());
  }
  // The address and port are not moved, because the failure message below prints them.
  auto l = (*listen)(std::move(ctx), address, port, std::move(settings), std::move(handler));
  if (!l) {
    return std::unexpected(
        newError("failed to listen on address: ", address.String(), ":", port.String())
            .Base(l.error()));
  }
  return l;
}

}  // namespace norrix::transport::internet
