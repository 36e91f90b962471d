/*
 * Checks the exact one-line text that general and access messages produce, comparing String() of
 * each table row with its expected string.
 */
#include "core/common/log/log.h"

#include <gtest/gtest.h>

namespace norrix::log {
namespace {

TEST(LogMessageTest, TextForms) {
  struct Case {
    std::shared_ptr<Message> msg;
    std::string want;
  };
  // An empty string adds nothing while std::monostate prints as one space, and the separators stay
  // in both cases. So a monostate content gives "[Debug]" plus two spaces.
  Case cases[] = {
      {std::make_shared<GeneralMessage>(Severity::kWarning, "x"), "[Warning] x"},
      {std::make_shared<GeneralMessage>(static_cast<Severity>(7), "x"), "[7] x"},
      {std::make_shared<GeneralMessage>(Severity::kDebug, std::monostate{}), "[Debug]  "},
      {std::make_shared<GeneralMessage>(Severity::kError, errors::New("a").Base(errors::New("b"))),
       "[Error] a > b"},
      {std::make_shared<AccessMessage>(std::monostate{}, "tcp:1.2.3.4:80", kAccessAccepted, ""),
       "  accepted tcp:1.2.3.4:80 "},
      {std::make_shared<AccessMessage>("tcp:127.0.0.1:5000", "", kAccessRejected,
                                       errors::New("bad header")),
       "tcp:127.0.0.1:5000 rejected  bad header"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.msg->String(), c.want);
}

}  // namespace
}  // namespace norrix::log
