/*
 * Checks that IDs are non-zero and varied, that records are shared between derived contexts while
 * additions stay in the inner one, and that a logged error carries the session's ID.
 */
#include "core/common/session/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/common/log/log.h"

namespace norrix::session {
namespace {

TEST(SessionTest, NewIDIsNeverZeroAndVaries) {
  std::set<ID> seen;
  for (int i = 0; i < 1000; ++i) {
    ID id = NewID();
    ASSERT_NE(id, 0u);
    seen.insert(id);
  }
  // Leaves room for chance repeats: 1000 draws from 2^32 values make about 500,000 pairs, so even
  // one repeat is expected in roughly one run of 8,600.
  EXPECT_GT(seen.size(), 990u);
}

TEST(SessionTest, ValuesAreSharedByReferenceThroughDerivedContexts) {
  Context bare;
  EXPECT_EQ(IDFromContext(bare), 0u);
  EXPECT_EQ(InboundFromContext(bare), nullptr);
  EXPECT_EQ(OutboundFromContext(bare), nullptr);

  auto inbound = std::make_shared<Inbound>();
  inbound->tag = "in";
  Context ctx = ContextWithInbound(ContextWithID(bare, 42), inbound);
  // WithCancel gives a new cancellation but hands the value chain on, so the ID and the Inbound
  // set before it stay visible.
  Context derived = ContextWithOutbound(ctx.WithCancel(), std::make_shared<Outbound>());
  EXPECT_EQ(IDFromContext(derived), 42u);
  EXPECT_EQ(InboundFromContext(derived), inbound);
  ASSERT_NE(OutboundFromContext(derived), nullptr);
  EXPECT_EQ(OutboundFromContext(ctx), nullptr);  // the outer context does not see it

  // A later stage changes the record; every holder sees the change.
  InboundFromContext(derived)->tag = "changed";
  EXPECT_EQ(InboundFromContext(ctx)->tag, "changed");
  // An inner ID shadows the outer one.
  EXPECT_EQ(IDFromContext(ContextWithID(derived, 7)), 7u);
}

class CaptureHandler : public log::Handler {
 public:
  void Handle(std::shared_ptr<const log::Message> msg) override {
    // Guards lines against concurrent Handle calls.
    std::lock_guard lock(mu);
    lines.push_back(msg->String());
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(SessionTest, ExportIDToErrorPrefixesLoggedErrors) {
  auto capture = std::make_shared<CaptureHandler>();
  log::RegisterHandler(capture);
  Error err = errors::New("connection ends");
  errors::WriteToLog(err, ExportIDToError(ContextWithID(Context(), 1234)));
  // A context without an ID exports 0, which must leave out the bracketed prefix.
  errors::WriteToLog(err, ExportIDToError(Context()));
  log::RegisterHandler(std::make_shared<CaptureHandler>());
  ASSERT_EQ(capture->lines.size(), 2u);
  EXPECT_EQ(capture->lines[0], "[Info] [1234] connection ends");
  EXPECT_EQ(capture->lines[1], "[Info] connection ends");
}

}  // namespace
}  // namespace norrix::session
