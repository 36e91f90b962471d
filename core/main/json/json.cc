/*
 * Makes JSON configurations loadable by passing the text to the control tool's "config" command
 * and loading its output as protobuf; this code parses no JSON itself.
 */
#include "core/main/json/json.h"

#include "core/common/common.h"
#include "core/common/platform/ctlcmd/ctlcmd.h"
#include "core/config_loader.h"

namespace norrix::main::json {
namespace {

constexpr errors::Component newError{"core/main/json"};

}  // namespace

void Register() {
  common::Must(core::RegisterConfigLoader(
      {"JSON", {"json"}, [](std::string data) -> Result<core::Config> {
         auto out = platform::ctlcmd::Run({"config"}, std::move(data));
         if (!out) {
           return std::unexpected(newError("failed to execute norrixctl to convert config file.")
                                      .AtWarning()
                                      .Base(out.error()));
         }
         // Needs a "protobuf" loader to be registered by the time a document is loaded.
         return core::LoadConfig("protobuf", "", std::move(*out));
       }}));
}

}  // namespace norrix::main::json
