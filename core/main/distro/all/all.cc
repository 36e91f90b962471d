/*
 * Gathers the registration calls of the linked components into one function, so this list decides
 * what gets registered from here. The calls go to functions in the components' own namespaces and
 * run one after another in the order written, on the thread that gets there first. Including a
 * component's header is not enough: without a call in the list, this function does not register
 * it.
 */
#include "core/main/distro/all/all.h"

#include <mutex>

#include "core/app/commander/commander.h"
#include "core/app/dispatcher/dispatcher.h"
#include "core/app/dns/server.h"
#include "core/app/log/command/command.h"
#include "core/app/log/log.h"
#include "core/app/policy/policy.h"
#include "core/app/proxyman/command/command.h"
#include "core/app/proxyman/inbound/inbound.h"
#include "core/app/proxyman/outbound/manager.h"
#include "core/app/reverse/reverse.h"
#include "core/app/router/router.h"
#include "core/app/stats/command/command.h"
#include "core/app/stats/stats.h"
#include "core/common/log/logger.h"
#include "core/config_loader.h"
#include "core/main/confloader/external/external.h"
#include "core/main/json/json.h"
#include "core/proxy/blackhole/blackhole.h"
#include "core/proxy/dokodemo/dokodemo.h"
#include "core/proxy/freedom/freedom.h"
#include "core/proxy/http/config.h"
#include "core/proxy/mtproto/auth.h"
#include "core/proxy/quorm/account.h"
#include "core/proxy/quorm/inbound/inbound.h"
#include "core/proxy/quorm/outbound/outbound.h"
#include "core/proxy/shadowsocks/account.h"
#include "core/proxy/socks/config.h"
#include "core/transport/internet/domainsocket/domainsocket.h"
#include "core/transport/internet/headers/http/http.h"
#include "core/transport/internet/headers/noop/noop.h"
#include "core/transport/internet/headers/srtp/srtp.h"
#include "core/transport/internet/headers/tls/dtls.h"
#include "core/transport/internet/headers/utp/utp.h"
#include "core/transport/internet/headers/wechat/wechat.h"
#include "core/transport/internet/headers/wireguard/wireguard.h"
#include "core/transport/internet/http/http.h"
#include "core/transport/internet/kcp/kcp.h"
#include "core/transport/internet/quic/quic.h"
#include "core/transport/internet/tcp/tcp.h"
#include "core/transport/internet/udp/udp.h"
#include "core/transport/internet/websocket/websocket.h"

namespace norrix::distro {

void RegisterAll() {
  // Repeated calls do nothing, and a thread that calls while the first run is in progress waits
  // for it to finish. If a registration throws, the flag stays unset and the next call starts
  // again from the top of the list.
  static std::once_flag once;
  std::call_once(once, [] {
    // Components add their Register...() call here, in the documented order.
    log::Register();  // first: every later registration may log
    core::RegisterProtobufLoader();
    app::dispatcher::Register();
    app::proxyman::inbound::Register();
    app::proxyman::outbound::Register();
    // Not a repeat of the first call: app::log and log are separate namespaces, each with its own
    // Register.
    app::log::Register();
    app::policy::Register();
    app::stats::Register();
    app::router::Register();
    app::dns::Register();
    app::commander::Register();
    app::proxyman::command::Register();
    app::log::command::Register();
    app::stats::command::Register();
    app::reverse::Register();
    main::json::Register();
    // Installs LoadConfigFile as the hook behind LoadConfig. Until a hook is set, LoadConfig
    // ignores the name it is given and reads standard input.
    main::confloader::external::Register();
    proxy::blackhole::Register();
    proxy::dokodemo::Register();
    proxy::freedom::Register();
    proxy::mtproto::Register();
    proxy::http::Register();
    // An outer namespace and the ones nested in it are registered separately, so quorm takes three
    // calls.
    proxy::quorm::Register();
    proxy::quorm::inbound::Register();
    proxy::quorm::outbound::Register();
    proxy::shadowsocks::Register();
    proxy::socks::Register();
    transport::internet::tcp::Register();
    transport::internet::udp::Register();
    transport::internet::domainsocket::Register();
    transport::internet::websocket::Register();
    transport::internet::http::Register();
    transport::internet::quic::Register();
    transport::internet::kcp::Register();
    // The third http entry: the proxy, the transport and the header each have their own.
    transport::internet::headers::http::Register();
    transport::internet::headers::noop::Register();
    transport::internet::headers::srtp::Register();
    transport::internet::headers::tls::Register();
    transport::internet::headers::utp::Register();
    transport::internet::headers::wechat::Register();
    transport::internet::headers::wireguard::Register();
  });
}

}  // namespace norrix::distro
