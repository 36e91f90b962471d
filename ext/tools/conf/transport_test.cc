/*
 * Tests the mKCP settings through the table of kinds, because the class behind "kcpSettings" is
 * local to transport.cc. BuildKCP folds reading, decoding and building into one string, so a
 * single list of inputs and expected texts covers failures of each stage.
 */
#include "ext/tools/conf/transport.h"

#include <gtest/gtest.h>

#include "core/transport/internet/kcp/config.pb.h"

namespace norrix::tools::conf {
namespace {

// The "kcpSettings" object `text` built: its error text, or "" with the message in `out`.
std::string BuildKCP(const std::string& text,
                     ::norrix::core::transport::internet::kcp::Config& out) {
  for (const auto& kind : TransportSettingsKinds()) {
    if (kind.key != "kcpSettings") continue;
    json::Decoder d;
    auto doc = json::ReadDocument(text, d);
    auto config = kind.create();
    // The order matters: when reading failed there is no document, and the short circuit keeps
    // root() from being called on it.
    if (!doc || !config->Decode(doc->root(), d)) return d.error().String();
    auto built = config->Build();
    if (!built) return built.error().String();
    out.CopyFrom(**built);
    return "";
  }
  return "no kcpSettings kind";
}

TEST(KCPSettingsTest, BoundsAndBufferSizes) {
  const std::string kConf = "norrix/ext/tools/conf: ";
  struct Case {
    std::string json;
    std::string error;
  };
  // 4294968872 is 2^32 + 1576. Cut to 32 bits it would be reported as MTU 1576, so the expected
  // text proves that decoding refuses it before the range check.
  const Case cases[] = {
      {R"({"mtu": 576, "tti": 10})", ""},
      {R"({"mtu": 1460, "tti": 100})", ""},
      {R"({"mtu": 575})", kConf + "invalid mKCP MTU size: 575"},
      {R"({"mtu": 1461})", kConf + "invalid mKCP MTU size: 1461"},
      {R"({"mtu": 4294968872})",
       "norrix/ext/encoding/json: cannot read number 4294968872 as uint32"},
      {R"({"tti": 9})", kConf + "invalid mKCP TTI: 9"},
      {R"({"tti": 101})", kConf + "invalid mKCP TTI: 101"},
      {R"({"readBufferSize": 4095})", ""},
      {R"({"readBufferSize": 4096})", kConf + "invalid mKCP read buffer size: 4096 MiB"},
      {R"({"writeBufferSize": 4096})", kConf + "invalid mKCP write buffer size: 4096 MiB"},
  };
  for (const auto& c : cases) {
    ::norrix::core::transport::internet::kcp::Config config;
    EXPECT_EQ(BuildKCP(c.json, config), c.error) << c.json;
  }
  ::norrix::core::transport::internet::kcp::Config config;
  // The largest accepted size and the written 0 are checked by value, and the absent mtu must stay
  // unset.
  ASSERT_EQ(BuildKCP(R"({"readBufferSize": 4095, "writeBufferSize": 0})", config), "");
  EXPECT_EQ(config.read_buffer().size(), 4095u * 1024 * 1024);
  EXPECT_EQ(config.write_buffer().size(), 512u * 1024);
  EXPECT_FALSE(config.has_mtu());
}

}  // namespace
}  // namespace norrix::tools::conf
