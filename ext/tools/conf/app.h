#pragma once
// App objects of the top level: "api", "log", "stats", "policy" and "reverse" ("routing" and "dns"
// have files of their own).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app/log/config.pb.h"
#include "ext/tools/conf/loader.h"

namespace norrix::tools::conf {

// "api": the management API, reached through the outbound tag "tag", with the named services.
class ApiConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::string tag_;
  std::vector<std::string> services_;
};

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

// The policy of one user level. Absent timeouts stay unset (the server keeps its defaults); a
// present 0 is a timeout of 0.
struct LevelPolicy {
  // The largest "bufferSize" in KiB whose byte count fits the 32-bit field.
  static constexpr int32_t kMaxBufferSize = 2097151;
  std::optional<uint32_t> handshake;
  std::optional<uint32_t> conn_idle;
  std::optional<uint32_t> uplink_only;
  std::optional<uint32_t> downlink_only;
  bool stats_user_uplink = false;
  bool stats_user_downlink = false;
  std::optional<int32_t> buffer_size;  // KiB; negative: unlimited
  bool Decode(const json::Value& v, json::Decoder& d);
};

struct SystemPolicy {
  bool stats_inbound_uplink = false;
  bool stats_inbound_downlink = false;
  bool Decode(const json::Value& v, json::Decoder& d);
};

// "policy": "levels" keyed by the user level as a decimal number, and "system".
class PolicyConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::map<uint32_t, LevelPolicy> levels_;
  std::optional<SystemPolicy> system_;
};

// "reverse": bridges and portals, each a tag and a domain.
class ReverseConfig : public Buildable {
 public:
  struct Endpoint {
    std::string tag;
    std::string domain;
    bool Decode(const json::Value& v, json::Decoder& d);
  };
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;

 private:
  std::vector<Endpoint> bridges_;
  std::vector<Endpoint> portals_;
};

}  // namespace norrix::tools::conf
