/*
 * Uses a closable that counts its calls to show which objects Close reaches and what result comes
 * back, and that Must and Must2 abort on an error but pass otherwise.
 */
#include "core/common/common.h"

#include <gtest/gtest.h>

namespace norrix::common {
namespace {

class Counted : public Closable {
 public:
  Counted(int* closes, Error result) : closes_(closes), result_(std::move(result)) {}
  Error Close() override {
    ++*closes_;
    return result_;
  }

 private:
  int* closes_;
  Error result_;
};

struct NotClosable : Object {};

TEST(CommonTest, CloseOnlyClosesClosables) {
  int closes = 0;
  Error failure = errors::New("close failed");
  auto failing = std::make_shared<Counted>(&closes, failure);
  EXPECT_EQ(Close(failing), failure);
  EXPECT_EQ(closes, 1);

  // Seen through a base that does not know about Close.
  std::shared_ptr<Object> plain = std::make_shared<NotClosable>();
  EXPECT_FALSE(Close(plain));
  struct Both : Object, Counted {
    using Counted::Counted;
  };
  // Object and Counted are unrelated bases here, so Close finds Closable only through the run-time
  // dynamic_cast across them.
  std::shared_ptr<Object> both = std::make_shared<Both>(&closes, failure);
  EXPECT_EQ(Close(both), failure);
  EXPECT_EQ(closes, 2);

  // An int is not polymorphic, so the choice is made at compile time and nothing is called.
  int value = 0;
  EXPECT_FALSE(Close(&value));
  EXPECT_FALSE(Close(std::shared_ptr<Counted>()));
}

TEST(CommonTest, ChainedCloseClosesEveryMemberAndReportsNothing) {
  int closes = 0;
  ChainedClosable chain({std::make_shared<Counted>(&closes, errors::New("first fails")),
                         std::make_shared<Counted>(&closes, Error()), nullptr});
  chain.Add(std::make_shared<Counted>(&closes, errors::New("last fails")));
  EXPECT_FALSE(chain.Close());
  // Three counted members and one null: a count of 3 shows that neither the null nor the first
  // failure ends the chain.
  EXPECT_EQ(closes, 3);
}

TEST(CommonDeathTest, MustStopsOnAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Must(Error());
  EXPECT_EQ(Must2<int>(5), 5);
  EXPECT_DEATH(Must(errors::New("*x.Config is already registered")),
               "\\*x\\.Config is already registered");
  EXPECT_DEATH(Must2<int>(std::unexpected(errors::New("no value"))), "no value");
}

}  // namespace
}  // namespace norrix::common
