/*
 * Runs a JSON document through reading, decoding and building, and gives a failure of the first
 * two a line and column when the decoder recorded an offset.
 */
#include "ext/tools/conf/serial/loader.h"

#include "ext/tools/conf/config.h"

namespace norrix::tools::conf::serial {

Result<::norrix::core::Config> LoadJSONConfig(std::string_view document) {
  json::Decoder d;
  std::string failed_text;
  auto doc = json::ReadDocument(document, d, &failed_text);
  Config config;
  if (doc) json::Decode(doc->root(), config, d);
  if (d.failed()) {
    std::optional<json::Position> at;
    // When reading failed there is no document to take the text from, so the offset is looked up
    // in failed_text.
    if (d.offset()) at = json::FindPosition(doc ? doc->text() : failed_text, *d.offset());
    if (!at) return std::unexpected(newError("failed to read config file").Base(d.error()));
    return std::unexpected(
        newError("failed to read config file at line ", at->line, " char ", at->column)
            .Base(d.error()));
  }
  auto built = config.Build();
  if (!built) return std::unexpected(newError("failed to parse json config").Base(built.error()));
  return built;
}

}  // namespace norrix::tools::conf::serial
