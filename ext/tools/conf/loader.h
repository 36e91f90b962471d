#pragma once
// Settings structures chosen by a name written in the document (a handler's "protocol", a
// header's "type"), and the five tables that map those names.

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ext/tools/conf/common.h"

namespace norrix::tools::conf {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// A settings structure of the language: decoded from its JSON object, then built into the
// component's configuration message.
class Buildable {
 public:
  virtual ~Buildable() = default;
  virtual bool Decode(const json::Value& v, json::Decoder& d) = 0;
  virtual Result<MessagePtr> Build() const = 0;
};

using ConfigCreator = std::function<std::unique_ptr<Buildable>()>;

// The creator of a T, for the tables.
template <typename T>
std::unique_ptr<Buildable> New() {
  return std::make_unique<T>();
}

// Lower-case name -> creator of a new, empty settings structure.
class ConfigCreatorCache {
 public:
  ConfigCreatorCache() = default;
  ConfigCreatorCache(std::initializer_list<std::pair<const std::string, ConfigCreator>> entries)
      : creators_(entries) {}

  // Fails with the name and " already registered." when present (the table is left unchanged).
  Error RegisterCreator(const std::string& name, ConfigCreator creator);
  // A new structure for exactly `name`; "unknown config id: " and the name when there is none.
  Result<std::unique_ptr<Buildable>> CreateConfig(const std::string& name) const;

 private:
  std::map<std::string, ConfigCreator> creators_;
};

class JSONConfigLoader {
 public:
  // `config_key` empty: the whole object is the settings.
  JSONConfigLoader(ConfigCreatorCache cache, std::string id_key, std::string config_key)
      : cache_(std::move(cache)), id_key_(std::move(id_key)), config_key_(std::move(config_key)) {}

  // The structure for `name` (lower-cased), decoded from `settings` (nullptr: "{}").
  Result<std::unique_ptr<Buildable>> LoadWithID(const json::Value* settings,
                                                const std::string& name) const;

  struct Loaded {
    std::unique_ptr<Buildable> config;
    std::string id;  // as written
  };
  // The object's id member (exact key) names the structure; the settings are the member
  // `config_key` ("{}" when missing) or the whole object.
  Result<Loaded> Load(const json::Value& object) const;

 private:
  ConfigCreatorCache cache_;
  std::string id_key_;
  std::string config_key_;
};

// The loader tables, filled once at first use and only read afterwards.
const JSONConfigLoader& InboundConfigLoader();
const JSONConfigLoader& OutboundConfigLoader();
const JSONConfigLoader& PacketHeaderLoader();
const JSONConfigLoader& TCPHeaderLoader();
const JSONConfigLoader& BlackholeResponseLoader();

// The parsed "{}" that stands in for missing settings.
const json::Value& EmptyObject();

}  // namespace norrix::tools::conf
