/*
 * Checks the shared value types and the loaders mostly through tables of JSON text paired with the
 * expected value or the exact error string. A helper parses and decodes in one step and returns
 * the error as text, so success and failure rows run through the same assertions. Error wording is
 * therefore part of what these tests fix: changing a message means changing its rows.
 */
#include "ext/tools/conf/common.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ext/tools/conf/headers.h"
#include "ext/tools/conf/loader.h"

namespace norrix::tools::conf {
namespace {

// Decodes `text` into a T; the error text ("" on success).
template <typename T>
std::string DecodeText(const std::string& text, T& out) {
  // The "parse: " prefix keeps a row with malformed JSON from being mistaken for a refusal by the
  // type under test.
  json::Decoder d;
  auto doc = json::ReadDocument(text, d);
  if (!doc) return "parse: " + d.error().String();
  return json::Decode(doc->root(), out, d) ? "" : d.error().String();
}

// The environment is prepared before the loop because PortRange::Decode looks the variable up
// while decoding.
TEST(ValuesTest, PortRanges) {
  ::setenv("NORRIX_CONF_RANGE", "1000-2000", 1);
  ::unsetenv("NORRIX_CONF_UNSET");
  struct Case {
    std::string json;
    // Left at 0 in rows that expect an error, where they are not compared.
    uint32_t from, to;
    std::string error;
  };
  // Most refusals quote the raw JSON, so string rows keep their quotation marks in the expected
  // text and number rows have none. The reversed range is the exception: it names the two parsed
  // ports.
  const std::string kInvalid = "norrix/ext/tools/conf: invalid port range: ";
  const Case cases[] = {
      {"80", 80, 80, ""},
      {"\"80\"", 80, 80, ""},
      {"\"1000-2000\"", 1000, 2000, ""},
      {"\"env:NORRIX_CONF_RANGE\"", 1000, 2000, ""},
      {"65535", 65535, 65535, ""},
      {"65536", 0, 0, kInvalid + "65536"},
      {"-1", 0, 0, kInvalid + "-1"},
      {"80.0", 0, 0, kInvalid + "80.0"},
      {"\"65536\"", 0, 0, kInvalid + "\"65536\""},
      {"\"80-\"", 0, 0, kInvalid + "\"80-\""},
      {"\"-80\"", 0, 0, kInvalid + "\"-80\""},
      {"\"a-b\"", 0, 0, kInvalid + "\"a-b\""},
      {"\"\"", 0, 0, kInvalid + "\"\""},
      {"\" 80\"", 0, 0, kInvalid + "\" 80\""},
      {"\"1-2-3\"", 0, 0, kInvalid + "\"1-2-3\""},
      {"\"env:NORRIX_CONF_UNSET\"", 0, 0, kInvalid + "\"env:NORRIX_CONF_UNSET\""},
      {"true", 0, 0, kInvalid + "true"},
      {"\"2000-1000\"", 0, 0, "norrix/ext/tools/conf: invalid port range 2000 -> 1000"},
  };
  for (const auto& c : cases) {
    PortRange r;
    EXPECT_EQ(DecodeText(c.json, r), c.error) << c.json;
    if (c.error.empty()) {
      EXPECT_EQ(r.from, c.from) << c.json;
      EXPECT_EQ(r.to, c.to) << c.json;
    }
  }
}

// Several rows sit on either side of a bound, such as 32 and 33 with max 32. The row one above
// UINT64_MAX shows that the check holds even where the accumulator itself would wrap, and "0018"
// shows that leading zeros are decimal, not octal.
TEST(ValuesTest, DecimalNumbersWithinTheirBound) {
  constexpr uint64_t kMax32 = 4294967295u;
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 32, 0},
      {"32", 32, 32},
      {"33", 32, std::nullopt},
      {"4294967295", kMax32, kMax32},
      {"4294967296", kMax32, std::nullopt},
      {"42949672950", kMax32, std::nullopt},  // would wrap a 32-bit accumulator to a small value
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"0018", 65535, 18},
      {"", 65535, std::nullopt},
      {"-1", 65535, std::nullopt},
      {"+1", 65535, std::nullopt},
      {" 1", 65535, std::nullopt},
      {"1e2", 65535, std::nullopt},
      {"7", 5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text, c.max), c.want) << c.text;
}

TEST(ValuesTest, StringAndNetworkLists) {
  struct Case {
    std::string json;
    std::vector<std::string> items;
    bool ok;
  };
  const Case cases[] = {
      {R"(["a", "b"])", {"a", "b"}, true},
      {R"("tcp, udp")", {"tcp", " udp"}, true},
      {R"("")", {""}, true},
      {"[]", {}, true},
      {R"([1])", {}, false},
      {"{}", {}, false},
  };
  for (const auto& c : cases) {
    StringList list;
    std::string err = DecodeText(c.json, list);
    // The error text is streamed too, so an unexpected refusal shows its reason.
    EXPECT_EQ(err.empty(), c.ok) << c.json << err;
    if (c.ok) EXPECT_EQ(list.items, c.items) << c.json;
    if (!c.ok) {
      EXPECT_EQ(err, "norrix/ext/tools/conf: unknown format of a string list: " + c.json);
    }
  }
  NetworkList networks;
  // Splitting does not trim, so the second name is " udp" and builds to Unknown, while "TCP"
  // matches in spite of its case.
  ASSERT_EQ(DecodeText(R"("TCP, udp")", networks), "");
  EXPECT_EQ(BuildNetworks(networks),
            (std::vector<NetworkProto>{::norrix::core::common::net::TCP,
                                       ::norrix::core::common::net::Unknown}));
  EXPECT_EQ(BuildNetworks(std::nullopt),
            std::vector<NetworkProto>{::norrix::core::common::net::TCP});
  // The same object is decoded again on purpose: the two earlier entries must be gone, and an
  // empty list must not fall back to TCP as an absent one does.
  ASSERT_EQ(DecodeText("[]", networks), "");
  EXPECT_TRUE(BuildNetworks(networks).empty());
}

// Brackets and outer spaces are dropped, an IPv4-mapped IPv6 literal comes out as plain IPv4, and
// a domain keeps its letter case. The number row expects the type error chained behind the address
// error.
TEST(ValuesTest, Addresses) {
  struct Case {
    std::string json;
    std::string want;  // Address::String, or the error
  };
  const Case cases[] = {
      {R"("[::1]")", "[::1]"},
      {R"(" 1.2.3.4 ")", "1.2.3.4"},
      {R"("::ffff:1.2.3.4")", "1.2.3.4"},
      {R"("Example.COM")", "Example.COM"},
      {"127",
       "norrix/ext/tools/conf: invalid address: 127 > norrix/ext/encoding/json: cannot "
       "read number 127 as string"},
  };
  for (const auto& c : cases) {
    Address a;
    std::string err = DecodeText(c.json, a);
    EXPECT_EQ(err.empty() ? a.address.String() : err, c.want) << c.json;
  }
}

// Id values match in any letter case and are returned as written, but the key itself is
// case-sensitive: "Type" counts as missing. Errors from the selected object's own Decode come back
// through Load unchanged, as the "path" row shows.
TEST(LoaderTest, TablesAndIdKeys) {
  struct Case {
    const JSONConfigLoader* loader;
    std::string json;
    std::string want;  // the id as written, or the error
  };
  const Case cases[] = {
      {&PacketHeaderLoader(), R"({"type": "SRTP"})", "SRTP"},
      {&PacketHeaderLoader(), R"({"Type": "srtp"})",
       "norrix/ext/tools/conf: type not found in JSON context"},
      {&PacketHeaderLoader(), R"({"type": "nope"})",
       "norrix/ext/tools/conf: unknown config id: nope"},
      {&PacketHeaderLoader(), R"({"type": 1})",
       "norrix/ext/encoding/json: cannot read number 1 as string"},
      {&TCPHeaderLoader(), R"("http")", "norrix/ext/encoding/json: cannot read string as object"},
      {&TCPHeaderLoader(), R"({"type": "HTTP", "request": {"path": 5}})",
       "norrix/ext/tools/conf: unknown format of a string list: 5"},
      {&BlackholeResponseLoader(), R"({"type": "none"})", "none"},
  };
  for (const auto& c : cases) {
    json::Decoder d;
    auto doc = json::ReadDocument(c.json, d);
    // Each row is well-formed JSON, so a parse failure is a mistake in the table and ends the test
    // before doc is dereferenced.
    ASSERT_TRUE(doc) << c.json;
    auto loaded = c.loader->Load(doc->root());
    EXPECT_EQ(loaded ? loaded->id : loaded.error().String(), c.want) << c.json;
  }
  // Missing settings decode from "{}".
  auto freedom = OutboundConfigLoader().LoadWithID(nullptr, "Freedom");
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(freedom);
  EXPECT_TRUE((*freedom)->Build());

  ConfigCreatorCache cache;
  // An Error is true when it holds a failure, so the first registration must convert to false;
  // repeating the id must be refused.
  EXPECT_FALSE(cache.RegisterCreator("a", New<NoOpAuthenticator>));
  EXPECT_EQ(cache.RegisterCreator("a", New<NoOpAuthenticator>).String(),
            "norrix/ext/tools/conf: a already registered.");
}

}  // namespace
}  // namespace norrix::tools::conf
