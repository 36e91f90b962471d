#pragma once
// The HTTP/2 transport ("http"): each stream connection is one HTTP/2 request ("PUT", its body
// carrying the client's bytes) and its response (the server's bytes), streamed both ways for the
// connection's life. A client's connections towards one destination share one TLS connection;
// TLS is mandatory on both sides. HTTP/2 is nghttp2, driven from the connection's executor.

#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/http/config.pb.h"
#include "core/transport/internet/listener.h"

namespace norrix::transport::internet::http {

inline constexpr errors::Component newError{"core/transport/internet/http"};

using Config = ::norrix::core::transport::internet::http::Config;

// The host name both sides use when the settings name none.
inline constexpr std::string_view kPlaceholderHost = "www.example.com";

// The configured hosts, or the placeholder alone.
std::vector<std::string> GetHosts(const Config& config);
// "/" for an empty path, the path when it begins with "/", else "/" and the path.
std::string GetNormalizedPath(const Config& config);
// One of GetHosts, chosen at random.
std::string GetRandomHost(const Config& config);
// The host is byte for byte one of GetHosts (no case folding; a port makes it differ).
bool IsValidHost(const Config& config, std::string_view host);

// Registers the settings creator, the dial function and the listen function under "http".
void Register();

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings);
Result<ListenerPtr> Listen(session::Context ctx, net::Address address, net::Port port,
                           StreamSettings settings, ConnHandler handler);

namespace internal {
// The number of TLS connections the client side has opened so far (tests show sharing with it).
size_t ClientConnectionsOpened();
}  // namespace internal

}  // namespace norrix::transport::internet::http
