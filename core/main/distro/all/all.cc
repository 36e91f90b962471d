#include "core/main/distro/all/all.h"

#include <mutex>

#include "core/app/log/log.h"
#include "core/app/policy/policy.h"
#include "core/app/stats/stats.h"
#include "core/common/log/logger.h"
#include "core/config_loader.h"
#include "core/main/confloader/external/external.h"
#include "core/main/json/json.h"
#include "core/proxy/quorm/account.h"
#include "core/proxy/socks/config.h"
#include "core/transport/internet/domainsocket/domainsocket.h"
#include "core/transport/internet/tcp/tcp.h"

namespace norrix::distro {

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Components add their Register...() call here, in the documented order.
    log::Register();  // first: every later registration may log
    core::RegisterProtobufLoader();
    app::log::Register();
    app::policy::Register();
    app::stats::Register();
    main::json::Register();
    main::confloader::external::Register();
    proxy::quorm::Register();
    proxy::socks::Register();
    transport::internet::tcp::Register();
    transport::internet::domainsocket::Register();
  });
}

}  // namespace norrix::distro
