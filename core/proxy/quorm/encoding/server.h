#pragma once
// ServerSession: the server's side of one Quorm connection. It reads and checks the request
// opening (see client.h for its layout) against the user validator and the replay history,
// codes the request body, and writes the response header and body. One task uses it at a time.
//
// Response header, the start of an AES-128-CFB stream under MD5(request body key) with IV
// MD5(request body IV) (LEGACY bodies continue that stream):
//   check byte from the request (1) | option (1) | command id (1) | command length L (1) |
//   L bytes of command (see commands.h); without a command id and L are 0.

#include <array>
#include <cstdint>
#include <memory>

#include "core/common/buf/io.h"
#include "core/common/buf/stream.h"
#include "core/common/crypto/cryption.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/headers.h"
#include "core/proxy/quorm/encoding/history.h"
#include "core/proxy/quorm/validator.h"

namespace norrix::proxy::quorm::encoding {

class ServerSession {
 public:
  // NewServerSession: the inbound handler's validator and replay history.
  ServerSession(std::shared_ptr<TimedUserValidator> validator,
                std::shared_ptr<SessionHistory> history);

  // Reads exactly the request opening from `reader`, nothing more, so the body follows on the
  // same reader. Errors, in the order of the checks: "failed to read request header" (with the
  // read error), "invalid user", "failed to read request header", "duplicated session id,
  // possibly under replay attack" (the opening is recorded before the checks below, so a
  // damaged copy still blocks the same key and IV), "failed to read padding", "failed to read
  // checksum", "invalid auth", "invalid remote address", "unknown security type: " + name.
  // A command 3 request gets the multiplexing marker's domain with port 0 as its target.
  Awaitable<Result<protocol::RequestHeader>> DecodeRequestHeader(
      std::shared_ptr<buf::ByteReader> reader);

  // The request body coder over the reader the header came from.
  Result<std::shared_ptr<buf::Reader>> DecodeRequestBody(const protocol::RequestHeader& header,
                                                         std::shared_ptr<buf::ByteReader> reader);

  // Writes the response header through a new enciphering stream over `writer` (kept for LEGACY
  // bodies). A command that cannot be coded is replaced by none. Must follow a successful
  // DecodeRequestHeader. The error is the write's (a buffered writer reports it when flushed).
  Awaitable<Error> EncodeResponseHeader(const protocol::ResponseHeader& header,
                                        std::shared_ptr<buf::ByteWriter> writer);

  // The response body coder over the writer the response header went to; must follow
  // EncodeResponseHeader.
  Result<std::shared_ptr<buf::Writer>> EncodeResponseBody(const protocol::RequestHeader& header,
                                                          std::shared_ptr<buf::ByteWriter> writer);

  const std::array<uint8_t, 16>& RequestBodyKey() const { return request_body_key_; }
  const std::array<uint8_t, 16>& RequestBodyIV() const { return request_body_iv_; }

 private:
  std::shared_ptr<TimedUserValidator> validator_;
  std::shared_ptr<SessionHistory> history_;
  std::array<uint8_t, 16> request_body_key_{};
  std::array<uint8_t, 16> request_body_iv_{};
  std::array<uint8_t, 16> response_body_key_{};
  std::array<uint8_t, 16> response_body_iv_{};
  uint8_t response_header_ = 0;
  std::shared_ptr<crypto::CryptionWriter> response_writer_;
};

}  // namespace norrix::proxy::quorm::encoding
