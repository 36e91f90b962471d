#pragma once
// The Unix domain socket transport ("domainsocket"): a proxy protocol over a local stream socket
// whose name comes from the transport settings alone — a file-system path, or a name in the Linux
// abstract namespace. A listener on a path also holds an exclusive lock on "<path>.lock" while it
// runs.

#include <boost/asio/local/stream_protocol.hpp>

#include "core/common/errors/errors.h"
#include "core/transport/internet/domainsocket/config.pb.h"

namespace norrix::transport::internet::domainsocket {

inline constexpr errors::Component newError{"core/transport/internet/domainsocket"};

using Config = ::norrix::core::transport::internet::domainsocket::Config;
using Endpoint = boost::asio::local::stream_protocol::endpoint;

// The socket address of the settings. An empty path fails with "empty domain socket path"; an
// abstract name gets one leading NUL byte unless it already begins with one.
Result<Endpoint> GetUnixAddr(const Config& config);

// Registers the settings creator, the dial function and the listen function under
// "domainsocket".
void Register();

}  // namespace norrix::transport::internet::domainsocket
