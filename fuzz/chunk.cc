// The chunk framing readers: plain chunk streams (with and without a chunk count) and
// authenticated chunk streams (plain or masked size fields, with and without padding), over a
// pass-through authenticator with a chosen overhead so the framing itself is what gets explored.

#include "core/common/crypto/chunk.h"

#include <cstring>
#include <memory>

#include "core/common/buf/multi_buffer.h"
#include "core/common/crypto/auth.h"
#include "core/proxy/quorm/encoding/body.h"
#include "fuzz/fuzz.h"

using namespace norrix;

namespace {

// Opens a chunk by dropping its first `overhead` bytes.
class PassThrough final : public crypto::Authenticator {
 public:
  explicit PassThrough(size_t overhead) : overhead_(overhead) {}
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return overhead_; }
  Result<size_t> Seal(std::span<uint8_t> out, std::span<const uint8_t> plain) override {
    // The move comes before the clear: if sealing happens in place, zeroing the first overhead_
    // bytes first would wipe the start of the plaintext. memmove allows the two ranges to overlap.
    std::memmove(out.data() + overhead_, plain.data(), plain.size());
    std::memset(out.data(), 0, overhead_);
    return plain.size() + overhead_;
  }
  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> sealed) override {
    // Without this check the subtraction below would wrap. A chunk of exactly overhead_ bytes
    // passes and opens to zero bytes.
    if (sealed.size() < overhead_) return std::unexpected(Error::Foreign("short chunk"));
    std::memmove(out.data(), sealed.data() + overhead_, sealed.size() - overhead_);
    return sealed.size() - overhead_;
  }

 private:
  size_t overhead_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> wire(data + 1, size - 1);
  // Short reads depend on the length after the mode byte: 9 bytes arrive at most 3 at a time (1 +
  // 9 % 7), 10 bytes in whole reads.
  auto source = std::make_shared<fuzz::InputReader>(wire, fuzz::ReadSizeFor(wire));
  std::shared_ptr<buf::Reader> reader;
  static const uint8_t kIV[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  switch (mode & 3) {
    case 0:
      reader =
          crypto::NewChunkStreamReader(std::make_shared<crypto::PlainChunkSizeParser>(), source);
      break;
    case 1:
      // Bits 2-4 give a chunk count of 0 to 7; mode 0x15 gives 5.
      reader = crypto::NewChunkStreamReaderWithChunkCount(
          std::make_shared<crypto::PlainChunkSizeParser>(), source, (mode >> 2) & 7);
      break;
    // Modes ending in binary 10 or 11 land here, with bits 2-5 as an overhead of 0 to 15. Mode
    // 0xCB gives overhead 2, masked sizes, padding and packet transfer.
    default: {
      auto auth = std::make_shared<PassThrough>((mode >> 2) & 15);
      std::shared_ptr<crypto::ChunkSizeDecoder> size_decoder;
      std::shared_ptr<crypto::PaddingLengthGenerator> padding;
      if (mode & 1) {
        auto shake = std::make_shared<proxy::quorm::encoding::ShakeSizeParser>(kIV);
        // One object fills both roles, so size decoding and padding work on the same parser state.
        size_decoder = shake;
        if (mode & 0x40) padding = shake;
      } else if (mode & 0x40) {
        // With bit 0 clear, 0x40 selects this size parser instead of padding; it shares the
        // authenticator, and so the overhead, with the payload.
        size_decoder = std::make_shared<crypto::AEADChunkSizeParser>(auth);
      } else {
        size_decoder = std::make_shared<crypto::PlainChunkSizeParser>();
      }
      // padding stays null unless bits 0 and 0x40 are both set.
      reader = std::make_shared<crypto::AuthenticationReader>(
          auth, size_decoder, crypto::AsBufferedReader(source),
          (mode & 0x80) ? protocol::TransferType::kPacket : protocol::TransferType::kStream,
          padding);
    }
  }
  (void)fuzz::RunSync(fuzz::Drain(*reader, size));
  return 0;
}
