#pragma once
// Reading a JSON configuration document into the server's configuration.

#include <string_view>

#include "core/common/errors/errors.h"
#include "core/config.pb.h"

namespace norrix::tools::conf::serial {

inline constexpr errors::Component newError{"ext/tools/conf/serial"};

// Strips comments, decodes the document and compiles it. A decoding failure names its place as
// "failed to read config file at line L char C" (C: the column, from 1, of the offending byte or
// of the start of the offending value, counted in bytes of the comment-free line) with the
// decoder's error as cause, or "failed to read config file" when it has none (a document that
// ends too early); a compiling failure is "failed to parse json config" with its cause.
Result<::norrix::core::Config> LoadJSONConfig(std::string_view document);

}  // namespace norrix::tools::conf::serial
