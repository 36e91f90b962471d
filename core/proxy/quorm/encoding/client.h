#pragma once
// ClientSession: the client's side of one Quorm connection. It writes the request opening (the
// 16-byte authentication and the encrypted request header), codes the request body, and reads the
// response header and body. One task uses it at a time: request header, request body, response
// header, response body.
//
// Request opening:
//   authentication (16): ID hash keyed with the authenticating ID's UUID over the request second
//                        as 8 big-endian bytes
//   header, AES-128-CFB under the primary ID's command key with IV = HashTimestamp(second):
//     version 1 (1) | body IV (16) | body key (16) | response check byte (1) | options (1) |
//     padding length P << 4 | security (1) | 0 (1) | command (1) |
//     [port (2) | address type 1 IPv4, 2 domain, 3 IPv6 (1) | address]  (absent for command 3) |
//     P random bytes | FNV-1a of everything before (4, big-endian)

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/buf/io.h"
#include "core/common/buf/stream.h"
#include "core/common/crypto/cryption.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/headers.h"
#include "core/common/protocol/id.h"
#include "core/common/protocol/time.h"

namespace norrix::proxy::quorm::encoding {

class ClientSession {
 public:
  // Draws the request body key, the request body IV and the response check byte from the
  // cryptographic random source (NewClientSession).
  explicit ClientSession(protocol::IDHash id_hash);
  // The same from the given 33 bytes: key (0-15), IV (16-31), check byte (32).
  ClientSession(protocol::IDHash id_hash, std::span<const uint8_t, 33> random);

  // Writes the authentication and then the encrypted header: two writes. The header's user must
  // carry a Quorm account; its version field is not read (1 is sent). A security type without a
  // body mode fails before anything is written; an address the codec cannot write fails with
  // "failed to writer address and port" after the authentication was written.
  Awaitable<Error> EncodeRequestHeader(const protocol::RequestHeader& header,
                                       buf::ByteWriter& writer);
  // The same at a chosen second and padding length (0..15), for tests.
  Awaitable<Error> EncodeRequestHeaderAt(const protocol::RequestHeader& header,
                                         buf::ByteWriter& writer, protocol::Timestamp ts,
                                         uint8_t padding_len);

  // The request body coder over the writer the header went to.
  Result<std::shared_ptr<buf::Writer>> EncodeRequestBody(const protocol::RequestHeader& header,
                                                         std::shared_ptr<buf::ByteWriter> writer);

  // Reads exactly the response header from `reader`: "failed to read response header" (with the
  // read error), or "unexpected response header. Expecting " X " but actually " Y when the check
  // byte is not this session's. A damaged or unknown command is dropped; a command cut off by the
  // end of the stream fails with "failed to read response command".
  Awaitable<Result<protocol::ResponseHeader>> DecodeResponseHeader(
      std::shared_ptr<buf::ByteReader> reader);

  // The response body coder over the reader the response header came from; must follow
  // DecodeResponseHeader.
  Result<std::shared_ptr<buf::Reader>> DecodeResponseBody(const protocol::RequestHeader& header,
                                                          std::shared_ptr<buf::ByteReader> reader);

  const std::array<uint8_t, 16>& RequestBodyKey() const { return request_body_key_; }
  const std::array<uint8_t, 16>& RequestBodyIV() const { return request_body_iv_; }
  uint8_t ResponseHeaderByte() const { return response_header_; }

 private:
  protocol::IDHash id_hash_;
  std::array<uint8_t, 16> request_body_key_{};
  std::array<uint8_t, 16> request_body_iv_{};
  std::array<uint8_t, 16> response_body_key_{};
  std::array<uint8_t, 16> response_body_iv_{};
  uint8_t response_header_ = 0;
  std::shared_ptr<crypto::CryptionReader> response_reader_;
};

}  // namespace norrix::proxy::quorm::encoding
