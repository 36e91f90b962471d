/*
 * Turns sections of a JSON configuration into the protobuf messages of the core. Each section
 * works in two steps: Decode copies JSON members into the object and reports failures with their
 * place through the Decoder, then Build makes a new message from those fields without touching the
 * JSON again. Decode must therefore come first, or Build sees only the defaults. Most limits on
 * values are checked in Decode, where an offset is still at hand, while the API tag is checked in
 * Build.
 */
#include "ext/tools/conf/app.h"

#include "core/app/commander/config.pb.h"
#include "core/app/log/command/command.pb.h"
#include "core/app/policy/config.pb.h"
#include "core/app/proxyman/command/command.pb.h"
#include "core/app/reverse/config.pb.h"
#include "core/app/stats/command/command.pb.h"
#include "core/app/stats/config.pb.h"
#include "core/common/serial/typed_message.h"

namespace norrix::tools::conf {

namespace applog = ::norrix::core::app::log;
namespace commonlog = ::norrix::core::common::log;
namespace policy = ::norrix::core::app::policy;

bool ApiConfig::Decode(const json::Value& v, json::Decoder& d) {
  // The && chain stops at the first failure, so members after it are not read; the other Decode
  // methods rely on the same pattern.
  return json::ExpectObject(v, d) && json::Field(v, "tag", tag_, d) &&
         json::Field(v, "services", services_, d);
}

Result<MessagePtr> ApiConfig::Build() const {
  if (tag_.empty()) return std::unexpected(newError("Api tag can't be empty."));
  auto config = std::make_unique<::norrix::core::app::commander::Config>();
  config->set_tag(tag_);
  for (const auto& name : services_) {
    // Names match without regard to letter case, so "StatsService" selects the first branch. A
    // name that matches no branch adds nothing and raises no error, and a repeated name adds its
    // service again.
    std::string n = ToLower(name);
    if (n == "statsservice") {
      *config->add_service() =
          ::norrix::serial::ToTypedMessage(::norrix::core::app::stats::command::Config());
    } else if (n == "loggerservice") {
      *config->add_service() = ::norrix::serial::ToTypedMessage(applog::command::Config());
    } else if (n == "handlerservice") {
      *config->add_service() =
          ::norrix::serial::ToTypedMessage(::norrix::core::app::proxyman::command::Config());
    }
  }
  return config;
}

bool LogConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "access", access_, d) &&
         json::Field(v, "error", error_, d) && json::Field(v, "loglevel", level_, d);
}

Result<MessagePtr> LogConfig::Build() const {
  auto config = std::make_unique<applog::Config>();
  // Console is the starting point for both logs; a path switches its own log to File, and the
  // level below may still override that.
  config->set_access_log_type(applog::Console);
  config->set_error_log_type(applog::Console);
  if (!access_.empty()) {
    config->set_access_log_type(applog::File);
    config->set_access_log_path(access_);
  }
  if (!error_.empty()) {
    config->set_error_log_type(applog::File);
    config->set_error_log_path(error_);
  }
  std::string level = ToLower(level_);
  if (level == "debug") {
    config->set_error_log_level(commonlog::Debug);
  } else if (level == "info") {
    config->set_error_log_level(commonlog::Info);
  } else if (level == "error") {
    config->set_error_log_level(commonlog::Error);
  } else if (level == "none") {
    // This has to come after the paths are handled: "none" turns both logs off even when files
    // were named. The paths stay in the message, and no error level is set.
    config->set_error_log_type(applog::None);
    config->set_access_log_type(applog::None);
  } else {
    // An empty level and an unknown word both end up here as Warning.
    config->set_error_log_level(commonlog::Warning);
  }
  return config;
}

applog::Config DefaultLogConfig() {
  applog::Config config;
  config.set_error_log_type(applog::Console);
  config.set_error_log_level(commonlog::Warning);
  // Differs from a LogConfig with nothing filled in, whose Build sends the access log to the
  // console.
  config.set_access_log_type(applog::None);
  return config;
}

Result<MessagePtr> StatsConfig::Build() const {
  return std::make_unique<::norrix::core::app::stats::Config>();
}

bool LevelPolicy::Decode(const json::Value& v, json::Decoder& d) {
  if (!(json::ExpectObject(v, d) && json::Field(v, "handshake", handshake, d) &&
        json::Field(v, "connIdle", conn_idle, d) && json::Field(v, "uplinkOnly", uplink_only, d) &&
        json::Field(v, "downlinkOnly", downlink_only, d) &&
        json::Field(v, "statsUserUplink", stats_user_uplink, d) &&
        json::Field(v, "statsUserDownlink", stats_user_downlink, d) &&
        json::Field(v, "bufferSize", buffer_size, d))) {
    return false;
  }
  // Only the upper end is limited. A negative size passes on purpose, because PolicyConfig::Build
  // gives it a meaning of its own.
  if (buffer_size && *buffer_size > kMaxBufferSize) {
    return d.Fail(*v.Find("bufferSize"), newError("bufferSize out of range: ", *buffer_size,
                                                  " KiB (at most ", kMaxBufferSize, ")"));
  }
  return true;
}

bool SystemPolicy::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) &&
         json::Field(v, "statsInboundUplink", stats_inbound_uplink, d) &&
         json::Field(v, "statsInboundDownlink", stats_inbound_downlink, d);
}

bool PolicyConfig::Decode(const json::Value& v, json::Decoder& d) {
  if (!(json::ExpectObject(v, d) && json::Field(v, "system", system_, d))) return false;
  // Find treats a null "levels" like a missing one, and either leaves levels_ as it was.
  const json::Value* levels = v.Find("levels");
  if (levels == nullptr) return true;
  if (!levels->IsObject()) return json::TypeError(*levels, "object", d);
  // Decoding again replaces the earlier levels instead of mixing with them.
  levels_.clear();
  for (const auto& member : levels->members) {
    // The limit makes the later cast to uint32_t lossless. The key is checked before null is
    // skipped, so a bad key fails even when its value is null.
    auto level = ParseDecimal(member.key, UINT32_MAX);
    // A Member stores no offset for its key, so the error points at the value.
    if (!level) return d.Fail(member.value, newError("invalid user level: ", member.key));
    if (member.value.IsNull()) continue;
    // A fresh object for each member keeps repeated keys apart: with `"0": {"handshake": 4}, "0":
    // {"connIdle": 300}`, level 0 ends with connIdle alone. A later null does not erase an earlier
    // entry, in line with how Find treats nulls.
    LevelPolicy p;
    if (!p.Decode(member.value, d)) return false;
    levels_.insert_or_assign(static_cast<uint32_t>(*level), std::move(p));
  }
  return true;
}

Result<MessagePtr> PolicyConfig::Build() const {
  auto config = std::make_unique<policy::Config>();
  for (const auto& [level, p] : levels_) {
    // Indexing creates the entry, so a level given as an empty object still appears in the
    // message.
    policy::Policy& out = (*config->mutable_level())[level];
    auto& timeout = *out.mutable_timeout();
    // A timeout is written only when it was given, which keeps an explicit 0 distinct from a
    // missing value.
    if (p.handshake) timeout.mutable_handshake()->set_value(*p.handshake);
    if (p.conn_idle) timeout.mutable_connection_idle()->set_value(*p.conn_idle);
    if (p.uplink_only) timeout.mutable_uplink_only()->set_value(*p.uplink_only);
    if (p.downlink_only) timeout.mutable_downlink_only()->set_value(*p.downlink_only);
    out.mutable_stats()->set_user_uplink(p.stats_user_uplink);
    out.mutable_stats()->set_user_downlink(p.stats_user_downlink);
    if (p.buffer_size) {
      // Converts KiB to bytes: 512 becomes 524288 and 0 stays 0, while any negative value becomes
      // -1. When no size was given, the buffer part is left unset. The limit in
      // LevelPolicy::Decode bounds the product.
      out.mutable_buffer()->set_connection(*p.buffer_size < 0 ? -1 : *p.buffer_size * 1024);
    }
  }
  // A system section that was given produces its stats part even when both flags are false;
  // without one, the part stays unset.
  if (system_) {
    auto* stats = config->mutable_system()->mutable_stats();
    stats->set_inbound_uplink(system_->stats_inbound_uplink);
    stats->set_inbound_downlink(system_->stats_inbound_downlink);
  }
  return config;
}

bool ReverseConfig::Endpoint::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "tag", tag, d) &&
         json::Field(v, "domain", domain, d);
}

bool ReverseConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "bridges", bridges_, d) &&
         json::Field(v, "portals", portals_, d);
}

// Bridges and portals share the Endpoint type but go to separate lists, each in the order of its
// vector. Tags and domains are copied as they stand, so Build has no failure of its own to return.
Result<MessagePtr> ReverseConfig::Build() const {
  auto config = std::make_unique<::norrix::core::app::reverse::Config>();
  for (const auto& b : bridges_) {
    auto* out = config->add_bridge_config();
    out->set_tag(b.tag);
    out->set_domain(b.domain);
  }
  for (const auto& p : portals_) {
    auto* out = config->add_portal_config();
    out->set_tag(p.tag);
    out->set_domain(p.domain);
  }
  return config;
}

}  // namespace norrix::tools::conf
