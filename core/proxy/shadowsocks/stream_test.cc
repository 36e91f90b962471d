#include "core/proxy/shadowsocks/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/testing.h"
#include "core/proxy/shadowsocks/account.h"

namespace norrix::proxy::shadowsocks {
namespace {

using buf::testing::PolledSteps;
using buf::testing::RunSync;
using buf::testing::ScriptedMultiReader;

std::shared_ptr<const MemoryAccount> Account(CipherType type) {
  AccountMessage msg;
  msg.set_password("chunks");
  msg.set_cipher_type(type);
  return *AsAccount(msg);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

buf::MultiBuffer Bytes(std::string_view s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, s);
  return mb;
}

// A socket-like sink: lists are written whole; with `slow`, a write that must not wait takes the
// first buffer only and leaves the rest.
class Sink final : public buf::Writer, public buf::ByteWriter {
 public:
  std::string data;
  int writes = 0;
  bool slow = false;

  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    ++writes;
    data += mb.String();
    buf::ReleaseMulti(mb);
    co_return Error();
  }
  std::optional<Error> TryWriteMultiBuffer(buf::MultiBuffer& mb) override {
    if (!slow) {
      data += mb.String();
      buf::ReleaseMulti(mb);
      return Error();
    }
    buf::Buffer first = buf::SplitFirst(mb);
    data += first.String();
    return std::nullopt;
  }
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    ADD_FAILURE() << "byte write";
    co_return buf::IoResult{src.size(), Error()};
  }
};

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What a sealed stream of `plain` looks like: salt, then the writer's output.
std::string Seal(const MemoryAccount& account, const std::string& plain, int* writes = nullptr) {
  const std::string salt(static_cast<size_t>(account.GetCipher().IVSize()), 's');
  auto sink = std::make_shared<Sink>();
  auto writer = account.GetCipher().NewEncryptionWriter(account.Key(), AsBytes(salt), sink);
  EXPECT_FALSE(RunSync(writer->WriteMultiBuffer(Bytes(plain))));
  if (writes != nullptr) *writes = sink->writes;
  return salt + sink->data;
}

// Reads a polled reader to its end: the plaintext and the error that ended it.
std::pair<std::string, Error> DrainPolled(buf::Reader& reader) {
  std::string out;
  buf::PollReader* poll = reader.Poller();
  EXPECT_NE(poll, nullptr);
  while (true) {
    std::optional<Result<buf::MultiBuffer>> r = poll->TryReadMultiBuffer();
    if (!r) {
      if (Error err = RunSync(poll->WaitReadable())) return {out, err};
      continue;
    }
    if (!*r) return {out, r->error()};
    for (const buf::Buffer& b : **r) out += b.String();
  }
}

// The stream in steps of `step` bytes, each a polled read of its own.
std::shared_ptr<PolledSteps> InSteps(const std::string& wire, size_t step) {
  std::vector<ScriptedMultiReader::Step> steps;
  for (size_t at = 0; at < wire.size(); at += step) steps.push_back({{wire.substr(at, step)}, {}});
  return std::make_shared<PolledSteps>(std::move(steps));
}

// Chunks are as large as the protocol allows and a write leaves in one list; the reader opens them
// across any cut of the received bytes, the salt read first.
TEST(AEADStreamTest, LargestChunksRoundTrip) {
  for (CipherType type : {CipherType::AES_128_GCM, CipherType::CHACHA20_POLY1305}) {
    auto account = Account(type);
    const size_t salt = static_cast<size_t>(account->GetCipher().IVSize());
    for (size_t n : {size_t{1}, size_t{0x3FFF}, size_t{0x4000}, size_t{100000}}) {
      SCOPED_TRACE(CipherType_Name(type) + " " + std::to_string(n));
      const std::string plain = Pattern(n);
      int writes = 0;
      const std::string wire = Seal(*account, plain, &writes);
      EXPECT_EQ(writes, 1);
      const size_t chunks = (n + 0x3FFE) / 0x3FFF;
      EXPECT_EQ(wire.size(), salt + n + chunks * (2 + 16 + 16));
      for (size_t step : {wire.size(), size_t{7}, size_t{2048}}) {
        auto reader = account->GetCipher().NewStreamReader(account->Key(), InSteps(wire, step));
        auto [got, end] = DrainPolled(*reader);
        EXPECT_TRUE(got == plain) << got.size();
        EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
      }
    }
  }
}

TEST(AEADStreamTest, BrokenStreams) {
  auto account = Account(CipherType::AES_128_GCM);
  const std::string wire = Seal(*account, Pattern(0x4000));  // chunks of 0x3FFF and 1 bytes
  std::string forged = wire;
  forged.back() = static_cast<char>(forged.back() ^ 1);
  struct Case {
    std::string name;
    std::string wire;
    std::string error;  // empty: a clean end
  } cases[] = {
      {"whole", wire, ""},
      {"forged tag of the second chunk", forged, "message authentication failed"},
      {"cut inside a chunk", wire.substr(0, wire.size() - 1), "unexpected EOF"},
      {"cut inside the salt", wire.substr(0, 5), "failed to read IV"},
      {"no salt at all", "", "failed to read IV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = account->GetCipher().NewStreamReader(account->Key(), InSteps(c.wire, 1000));
    auto [got, end] = DrainPolled(*reader);
    if (c.error.empty()) {
      EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
      EXPECT_EQ(got.size(), 0x4000U);
      continue;
    }
    EXPECT_NE(end.String().find(c.error), std::string::npos) << end.String();
    // Nothing of a chunk that does not open reaches the reader's caller.
    EXPECT_LE(got.size(), 0x3FFFU);
  }
}

// A write that does not all go at once keeps what is sealed for the next write; the held IV goes
// first either way.
TEST(AEADStreamTest, WriteThatMustWaitKeepsSealedBytes) {
  auto account = Account(CipherType::CHACHA20_POLY1305);
  const std::string salt(32, 'i');
  const std::span<const uint8_t> iv = AsBytes(salt);
  auto sink = std::make_shared<Sink>();
  sink->slow = true;
  auto prefix = std::make_shared<PrefixWriter>(sink);
  prefix->Hold(iv);
  auto writer = account->GetCipher().NewEncryptionWriter(account->Key(), iv, prefix);
  const std::string plain = Pattern(50000);
  buf::MultiBuffer mb = Bytes(plain);
  EXPECT_FALSE(writer->TryWriteMultiBuffer(mb).has_value());
  EXPECT_FALSE(prefix->Holding());
  EXPECT_FALSE(RunSync(writer->WriteMultiBuffer(std::move(mb))));
  ASSERT_GE(sink->data.size(), salt.size());
  EXPECT_EQ(sink->data.substr(0, salt.size()), salt);
  auto reader = account->GetCipher().NewStreamReader(account->Key(), InSteps(sink->data, 4096));
  auto [got, end] = DrainPolled(*reader);
  EXPECT_TRUE(got == plain) << got.size();
  EXPECT_TRUE(buf::IsEndOfStream(end)) << end.String();
}

}  // namespace
}  // namespace norrix::proxy::shadowsocks
