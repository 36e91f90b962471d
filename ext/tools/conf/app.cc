#include "ext/tools/conf/app.h"

#include "core/app/stats/config.pb.h"

namespace norrix::tools::conf {
namespace {

namespace applog = ::norrix::core::app::log;
namespace commonlog = ::norrix::core::common::log;

}  // namespace

bool LogConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "access", access_, d) &&
         json::Field(v, "error", error_, d) && json::Field(v, "loglevel", level_, d);
}

Result<MessagePtr> LogConfig::Build() const {
  auto config = std::make_unique<applog::Config>();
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
    config->set_error_log_type(applog::None);
    config->set_access_log_type(applog::None);
  } else {
    config->set_error_log_level(commonlog::Warning);
  }
  return config;
}

applog::Config DefaultLogConfig() {
  applog::Config config;
  config.set_error_log_type(applog::Console);
  config.set_error_log_level(commonlog::Warning);
  config.set_access_log_type(applog::None);
  return config;
}

Result<MessagePtr> StatsConfig::Build() const {
  return std::make_unique<::norrix::core::app::stats::Config>();
}

}  // namespace norrix::tools::conf
