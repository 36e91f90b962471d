#pragma once
// The configuration-loader registry: formats by lower-cased name and by lower-cased extension.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/config.pb.h"

namespace norrix::core {

// Decodes a whole configuration document.
using ConfigLoader = std::function<Result<Config>(std::string data)>;

struct ConfigFormat {
  std::string name;
  std::vector<std::string> extension;
  ConfigLoader loader;
};

Error RegisterConfigLoader(ConfigFormat format);

// Picks the loader by the file name's extension (the text after its last "."), else by the
// format name, and decodes `data` with it.
Result<Config> LoadConfig(std::string_view format_name, std::string_view file_name,
                          std::string data);

// Registers the "Protobuf" loader (extension "pb").
void RegisterProtobufLoader();

}  // namespace norrix::core
