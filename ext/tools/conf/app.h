#pragma once
// App objects of the top level that the compiler knows so far: "log" and "stats".

#include <string>

#include "core/app/log/config.pb.h"
#include "ext/tools/conf/loader.h"

namespace norrix::tools::conf {

// "log": file paths for the access and error logs (console when empty) and the error log level.
class LogConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::string access_;
  std::string error_;
  std::string level_;
};

// The log app of a document without "log": errors and warnings on the console, no access log.
::norrix::core::app::log::Config DefaultLogConfig();

// "stats": no keys; its presence turns the statistics app on.
class StatsConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override { return json::ExpectObject(v, d); }
  Result<MessagePtr> Build() const override;
};

}  // namespace norrix::tools::conf
