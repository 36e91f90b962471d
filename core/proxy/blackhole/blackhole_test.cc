/*
 * Runs blackhole sessions over pipes and checks what each side sees: the exact answer, a broken
 * downlink, an unread uplink and no dial. RunSession plays the client and drives the handler on
 * the default loops, while the table in Sessions varies the configured response. Configuration
 * errors are checked on GetInternalResponse alone, by their full text.
 */
#include "core/proxy/blackhole/blackhole.h"

#include <gtest/gtest.h>

#include "core/common/buf/testing.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"
#include "core/proxy/testing.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::blackhole {
namespace {

using proxy::testing::Drain;
using proxy::testing::FakeDialer;

// Packs a message as a configuration carries it, by type name and serialized bytes. A default
// NoneResponse serializes to no bytes, so the name alone selects it.
serial::TypedMessage Typed(const google::protobuf::Message& m) {
  serial::TypedMessage t;
  t.set_type(m.GetDescriptor()->full_name());
  t.set_value(m.SerializeAsString());
  return t;
}

struct Outcome {
  Error err;
  std::string downlink;  // what reached the client's side
  Error downlink_end;    // how the downlink ended
  std::string uplink;    // what the client sent, still unread
};

// Runs one session: the client has sent `sent` (and is still sending, the uplink stays open).
Outcome RunSession(const Config& config, const std::string& sent) {
  // The configuration must resolve, because the handler is built from the dereferenced result.
  auto response = GetInternalResponse(config);
  EXPECT_TRUE(response);
  Handler h(*response);
  auto [up_reader, up_writer] = transport::pipe::New();
  auto [down_reader, down_writer] = transport::pipe::New();
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, sent);
  // Queued before the session starts, so the data is already there if the handler were to read it.
  buf::testing::RunSync(up_writer->WriteMultiBuffer(std::move(mb)));

  FakeDialer dialer;
  // The client and the handler both run on these loops, so they are started before anything below
  // waits for a result.
  task::DefaultLoops().Start();
  // The client's side takes the downlink while the session runs.
  auto client = task::testing::Spawn(task::DefaultLoops().Next(),
                                     [reader = down_reader]() { return Drain(reader); });
  Outcome out;
  // Capturing locals by reference works because RunSync returns only once Process has finished.
  out.err = task::testing::RunSync(task::DefaultLoops().Next(), [&]() {
    return h.Process(session::Context(), transport::Link{up_reader, down_writer}, dialer);
  });
  std::tie(out.downlink, out.downlink_end) = task::testing::Await(std::move(client));
  // Gives the drain below an end to stop at; what it collects first equals `sent` only if the
  // handler took nothing.
  up_writer->Close();
  out.uplink = buf::testing::RunSync(Drain(up_reader)).first;
  EXPECT_TRUE(dialer.Dialed().empty());
  return out;
}

TEST(BlackholeTest, HttpResponseIsTheFixed97Bytes) {
  // The four text lines with their line feeds take 23 + 18 + 36 + 18 = 95 bytes, and the two bare
  // line feeds make 97.
  ASSERT_EQ(kHTTPResponse.size(), 97u);
  EXPECT_EQ(kHTTPResponse,
            "HTTP/1.1 403 Forbidden\x0A"
            "Connection: close\x0A"
            "Cache-Control: max-age=3600, public\x0A"
            "Content-Length: 0\x0A\x0A\x0A");
}

TEST(BlackholeTest, Sessions) {
  const std::string sent(100000, 'x');
  struct Case {
    std::string name;
    bool set;
    serial::TypedMessage response;
    std::string want;
  };
  const Case cases[] = {
      {"no response", false, {}, ""},
      {"none response", true, Typed(::norrix::core::proxy::blackhole::NoneResponse()), ""},
      {"http response", true, Typed(::norrix::core::proxy::blackhole::HTTPResponse()),
       std::string(kHTTPResponse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    // The unset field and an explicit NoneResponse take different branches in GetInternalResponse
    // but must behave alike.
    if (c.set) *config.mutable_response() = c.response;
    Outcome out = RunSession(config, sent);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.downlink, c.want);
    // The downlink is interrupted, not ended, so the client side sees a broken session.
    EXPECT_EQ(out.downlink_end, transport::pipe::ClosedPipeError()) << out.downlink_end.String();
    // The client's data is never read.
    EXPECT_EQ(out.uplink, sent);
  }
}

TEST(BlackholeTest, ResponseConfiguration) {
  // Config is a known message type but not a response, so it decodes and then matches neither
  // descriptor.
  Config unknown;
  *unknown.mutable_response() = Typed(Config());
  auto r = GetInternalResponse(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().String(),
      "norrix/core/proxy/blackhole: unknown response type: norrix.core.proxy.blackhole.Config");

  // This one fails earlier, while decoding, and the error is passed on unchanged, hence no
  // component prefix in its text.
  Config unregistered;
  unregistered.mutable_response()->set_type("norrix.no.Such");
  r = GetInternalResponse(unregistered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "Serial: Unknown type: norrix.no.Such");
}

}  // namespace
}  // namespace norrix::proxy::blackhole
