/*
 * Keeps a process-wide registry of configuration formats and decodes documents with the loader it
 * selects. Registration stores a copy of the format under its name and under each extension, all
 * lower-cased, and refuses duplicates. Loading tries the extension first and the format name
 * second. The maps have no lock, so registration must not run alongside loading.
 */
#include "core/config_loader.h"

#include <algorithm>
#include <map>

#include "core/common/common.h"
#include "core/instance.h"

namespace norrix::core {
namespace {

std::string Lower(std::string_view s) {
  // Taken as unsigned char below, since tolower is undefined for negative values other than EOF.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Registry {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, ConfigFormat, std::less<>> by_name;
  std::map<std::string, ConfigFormat, std::less<>> by_ext;
};

Registry& GetRegistry() {
  // Not deleted, so the registry stays usable while other static objects are destroyed at exit.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

Error RegisterConfigLoader(ConfigFormat format) {
  Registry& r = GetRegistry();
  std::string name = Lower(format.name);
  if (r.by_name.contains(name)) return newError(format.name, " already registered.");
  r.by_name.emplace(name, format);
  for (const auto& ext : format.extension) {
    std::string lext = Lower(ext);
    if (auto it = r.by_ext.find(lext); it != r.by_ext.end()) {
      return newError(ext, " already registered to ", it->second.name);
    }
    r.by_ext.emplace(lext, format);
  }
  return Error();
}

Result<Config> LoadConfig(std::string_view format_name, std::string_view file_name,
                          std::string data) {
  Registry& r = GetRegistry();
  std::string_view ext;
  // "a.b.pb" gives "pb"; "./x" gives "/x", which falls through to the format name unless
  // registered.
  if (auto dot = file_name.rfind('.'); dot != std::string_view::npos)
    ext = file_name.substr(dot + 1);
  if (!ext.empty()) {
    // Looked up as given against lower-case keys: "a.PB" finds nothing here and is decided by the
    // format name.
    if (auto it = r.by_ext.find(ext); it != r.by_ext.end())
      return it->second.loader(std::move(data));
  }
  if (auto it = r.by_name.find(format_name); it != r.by_name.end()) {
    return it->second.loader(std::move(data));
  }
  return std::unexpected(newError("Unable to load config in ", format_name).AtWarning());
}

void RegisterProtobufLoader() {
  ::norrix::common::Must(RegisterConfigLoader(
      {"Protobuf", {"pb"}, [](std::string data) -> Result<Config> {
         Config config;
         if (!config.ParseFromString(data)) {
           return std::unexpected(Error::Foreign("proto: cannot parse invalid wire-format data"));
         }
         return config;
       }}));
}

}  // namespace norrix::core
