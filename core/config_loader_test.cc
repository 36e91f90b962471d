/*
 * Checks how a loader is chosen, how duplicate registrations are reported and that bad input
 * fails. The tests share the process-wide registry, which has no removal, so they rely on the
 * formats registered before they run.
 */
#include "core/config_loader.h"

#include <gtest/gtest.h>

namespace norrix::core {
namespace {

// RegisterAll (run by the test main) registered "Protobuf"/"pb" and "JSON"/"json".
TEST(ConfigLoaderTest, ExtensionWinsElseFormatName) {
  Config config;
  // The tag shows that the bytes were really decoded, not merely accepted.
  config.add_outbound()->set_tag("x");
  std::string pb = config.SerializeAsString();
  struct Case {
    std::string format, file;
    bool ok;
  };
  // "json" or "yaml" with "a.pb" succeeds because the extension decides; "a.PB", "stdin:" and
  // "./x" match no extension and need a known format name.
  Case cases[] = {
      {"protobuf", "a.pb", true},    {"json", "a.pb", true},    {"protobuf", "stdin:", true},
      {"protobuf", "a.PB", true},    {"protobuf", "./x", true}, {"yaml", "a.pb", true},
      {"Protobuf", "stdin:", false},  // format names are looked up as given (lower case)
  };
  for (const auto& c : cases) {
    auto r = LoadConfig(c.format, c.file, pb);
    EXPECT_EQ(bool(r), c.ok) << c.format << " " << c.file;
    if (r) EXPECT_EQ(r->outbound(0).tag(), "x");
  }
  auto r = LoadConfig("yaml", "stdin:", pb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "norrix/core: Unable to load config in yaml");
  EXPECT_EQ(r.error().Severity(), log::Severity::kWarning);
}

TEST(ConfigLoaderTest, DuplicateRegistrations) {
  EXPECT_EQ(RegisterConfigLoader({"json", {}, nullptr}).String(),
            "norrix/core: json already registered.");
  // "PB" is lower-cased before the clash is looked for, but the message keeps the caller's
  // spelling.
  EXPECT_EQ(RegisterConfigLoader({"Other", {"PB"}, nullptr}).String(),
            "norrix/core: PB already registered to Protobuf");
}

TEST(ConfigLoaderTest, BadProtobufFails) {
  // The empty file name leaves the choice to the format name.
  EXPECT_FALSE(LoadConfig("protobuf", "", std::string("\xff\xff\xff", 3)));
}

}  // namespace
}  // namespace norrix::core
