#include "core/app/dns/dnsmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/dns/testing.h"

namespace norrix::app::dns {
namespace {

using testing::Hex;

// Hex text written with blanks between the fields, for reading, without them.
std::string Fields(std::string spaced) {
  std::erase(spaced, ' ');
  return spaced;
}

TEST(BuildQueryTest, PlainQuery) {
  auto q = BuildQuery(0x1234, "example.com.", kTypeA, {});
  ASSERT_TRUE(q) << q.error().String();
  // ID, RD, one question and nothing else; the name, type A, class IN.
  EXPECT_EQ(Hex(*q), Fields("1234 0100 0001 0000 0000 0000 076578616d706c6503636f6d00 0001 0001"));
  auto q6 = BuildQuery(7, "a.", kTypeAAAA, {});
  ASSERT_TRUE(q6);
  EXPECT_EQ(Hex(*q6), Fields("000701000001000000000000 016100 001c 0001"));
}

TEST(BuildQueryTest, ClientSubnetOption) {
  // The OPT record after the question: root owner, TYPE 41, CLASS 1350 (payload size), TTL
  // E0 00 80 00 (extended RCODE byte, version 0, DO), RDLEN, then option 8 with its data.
  const std::string opt_head = "00 0029 0546 e0008000";
  struct Case {
    std::vector<uint8_t> ip;
    std::string rdata;  // RDLEN, option code, option length, family, prefixes, address bytes
  };
  const Case cases[] = {
      {{192, 0, 2, 77}, "000b 0008 0007 0001 1800 c00002"},
      {{0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       "0014 0008 0010 0002 6000 20010db80102030405060708"},
      // A mapped IPv4 address stays family 2.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1},
       "0014 0008 0010 0002 6000 00000000000000000000ffff"},
  };
  for (const Case& c : cases) {
    auto q = BuildQuery(1, "example.com.", kTypeA, c.ip);
    ASSERT_TRUE(q);
    const std::string hex = Hex(*q);
    EXPECT_EQ(hex.substr(0, 24), "000101000001000000000001") << "ARCOUNT 1";
    // After the header and the question.
    EXPECT_EQ(hex.substr(24 + 34), Fields(opt_head + " " + c.rdata));
  }
}

TEST(BuildQueryTest, NamesThatCannotBeEncoded) {
  const std::string long_label = std::string(64, 'a') + ".test.";
  std::string long_name;
  while (long_name.size() < 300) long_name += "abcdefghi.";
  for (const std::string& name :
       {long_label, long_name, std::string("a..b."), std::string("a\\046b.")}) {
    EXPECT_FALSE(BuildQuery(1, name, kTypeA, {})) << name;
  }
  EXPECT_TRUE(BuildQuery(1, std::string(63, 'a') + ".test.", kTypeA, {}));
}

TEST(ParseResponseTest, ReadsCompressedAnswers) {
  testing::ResponseBuilder b(0xbeef, "www.example.test.", kTypeA);
  b.Answer(kTypeA, 300, {192, 0, 2, 1});
  b.Answer(5, 300, {3, 'f', 'o', 'o', 0xc0, 0x0c});  // a CNAME
  b.Answer(kTypeA, 60, {192, 0, 2, 2});
  const std::vector<uint8_t> msg = b.Bytes();
  auto r = ParseResponse(msg);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->header.id, 0xbeef);
  EXPECT_TRUE(r->header.IsResponse());
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0].name, "www.example.test.");
  EXPECT_EQ(r->questions[0].type, kTypeA);
  ASSERT_EQ(r->answers.size(), 3u);
  EXPECT_EQ(r->answers[2].ttl, 60u);
  EXPECT_EQ(Hex(r->answers[2].data), "c0000202");
  EXPECT_FALSE(r->answers_error);
}

// Hostile messages: each is refused or cut short, never read past its end (ASan watches).
TEST(ParseResponseTest, HostileMessages) {
  const std::string header1q = "abcd8180 0001 0001 0000 0000";
  struct Case {
    const char* name;
    std::string hex;
    bool parses;     // header and questions read
    size_t answers;  // records read
    bool cut_short;  // answers_error set
  };
  const Case cases[] = {
      {"short header", "abcd8180000100", false, 0, false},
      {"no question bytes", header1q, false, 0, false},
      {"pointer to itself", header1q + "c00c00010001", false, 0, false},
      {"pointer forward", header1q + "c01000010001 00", false, 0, false},
      {"pointer past the end", header1q + "c0ff00010001", false, 0, false},
      {"label past the end", header1q + "3f6162", false, 0, false},
      {"reserved label type", header1q + "4061626300010001", false, 0, false},
      {"question type cut", header1q + "0000", false, 0, false},
      {"answer count past the records", header1q + "0000010001", true, 0, true},
      {"record header cut", header1q + "0000010001 c00c0001", true, 0, true},
      {"record data past the end", header1q + "0000010001 c00c00010001 0000003c 0004 c000", true, 0,
       true},
      {"answer name loop", header1q + "0000010001 c01100010001", true, 0, true},
      {"many questions, few bytes", "abcd8180 ffff 0000 0000 0000 0000010001", false, 0, false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> msg = testing::Unhex(c.hex);
    auto r = ParseResponse(msg);
    EXPECT_EQ(r.has_value(), c.parses) << c.name;
    if (!r) {
      EXPECT_EQ(errors::GetSeverity(r.error()), log::Severity::kWarning) << c.name;
      continue;
    }
    EXPECT_EQ(r->answers.size(), c.answers) << c.name;
    EXPECT_EQ(static_cast<bool>(r->answers_error), c.cut_short) << c.name;
  }
  // Questions whose names grow by one 63-byte label each, every one pointing at the one before:
  // the fifth is 321 bytes long.
  std::vector<uint8_t> msg = testing::Unhex("abcd81800005000000000000");
  size_t prev = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t at = msg.size();
    msg.push_back(63);
    msg.insert(msg.end(), 63, 'x');
    if (i == 0) {
      msg.push_back(0);
    } else {
      msg.push_back(static_cast<uint8_t>(0xc0 | prev >> 8));
      msg.push_back(static_cast<uint8_t>(prev));
    }
    msg.insert(msg.end(), {0, 1, 0, 1});
    prev = at;
  }
  auto r = ParseResponse(msg);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().String().find("longer than 255"), std::string::npos) << r.error().String();
}

TEST(SameNameTest, IgnoresLetterCaseOnly) {
  EXPECT_TRUE(SameName("WwW.Example.TEST.", "www.example.test."));
  EXPECT_FALSE(SameName("www.example.test", "www.example.test."));
  EXPECT_FALSE(SameName("a\\.b.", "a.b."));
}

}  // namespace
}  // namespace norrix::app::dns
