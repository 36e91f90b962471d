// The MTProto inbound's opening of a client header. The harness encrypts the header's tail under
// the keys the header itself carries (as a client would), so the fuzzer's bytes 56-63 reach the
// connection type and datacenter checks instead of dying as random ciphertext.

#include <array>
#include <cstring>

#include "core/common/crypto/aes.h"
#include "core/proxy/mtproto/auth.h"

using namespace norrix;
namespace mtproto = proxy::mtproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < mtproto::kHeaderSize + 1) return 0;
  static constexpr std::array<uint8_t, 16> kSecret = {1, 2,  3,  4,  5,  6,  7,  8,
                                                      9, 10, 11, 12, 13, 14, 15, 16};
  std::array<uint8_t, mtproto::kHeaderSize> wire;
  std::memcpy(wire.data(), data, wire.size());
  // The first byte after the header: encrypt the tail as a client holding the secret would, or
  // leave the bytes raw.
  if (data[mtproto::kHeaderSize] & 1) {
    auto auth = mtproto::ServerAuthentication(wire);
    auth->ApplySecret(kSecret);
    std::array<uint8_t, mtproto::kHeaderSize> stream{};
    crypto::NewAesCTRStream(auth->decoding_key, auth->decoding_nonce)->XORKeyStream(stream, stream);
    for (size_t i = 56; i < wire.size(); ++i) wire[i] ^= stream[i];
  }
  const std::span<const uint8_t> secrets[] = {kSecret};
  auto opened = mtproto::OpenHeader(wire, secrets);
  if (opened && opened->info.datacenter >= mtproto::DataCenters().size()) __builtin_trap();
  return 0;
}
