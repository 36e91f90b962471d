#pragma once
// A stream cipher applied to every byte of a stream, with no framing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/buf/io.h"
#include "core/common/buf/stream.h"
#include "core/common/crypto/cipher.h"

namespace norrix::crypto {

// Reads from the source and deciphers in place what arrived.
class CryptionReader final : public buf::ByteReader {
 public:
  CryptionReader(std::shared_ptr<StreamCipher> stream, std::shared_ptr<buf::ByteReader> reader)
      : stream_(std::move(stream)), reader_(std::move(reader)) {}

  // The source's count and error as they came, the bytes deciphered.
  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;

 private:
  std::shared_ptr<StreamCipher> stream_;
  std::shared_ptr<buf::ByteReader> reader_;
};

// Deciphers in place the buffers a Reader gives; polled when the reader is, so that a relay of
// the stream idles without a coroutine.
class CryptionBufferReader final : public buf::Reader, public buf::PollReader {
 public:
  CryptionBufferReader(std::shared_ptr<StreamCipher> stream, std::shared_ptr<buf::Reader> reader)
      : stream_(std::move(stream)), reader_(std::move(reader)) {}

  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  PollReader* Poller() override { return reader_->Poller() != nullptr ? this : nullptr; }
  std::optional<Result<buf::MultiBuffer>> TryReadMultiBuffer() override;
  Awaitable<Error> WaitReadable() override { return reader_->Poller()->WaitReadable(); }
  void AsyncWaitReadable(const Executor& ex, buf::ReadableCallback& cb) override {
    reader_->Poller()->AsyncWaitReadable(ex, cb);
  }

 private:
  Result<buf::MultiBuffer> Decipher(Result<buf::MultiBuffer> read);

  std::shared_ptr<StreamCipher> stream_;
  std::shared_ptr<buf::Reader> reader_;
};

// Enciphers and writes on. Byte writes are enciphered into a scratch copy (the caller's bytes are
// left as they are); lists are enciphered in place, buffer by buffer, and handed on whole.
class CryptionWriter final : public buf::Writer, public buf::ByteWriter {
 public:
  CryptionWriter(std::shared_ptr<StreamCipher> stream, std::shared_ptr<buf::ByteWriter> writer);

  // All bytes written (the full count), or 0 and the sink's error.
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<StreamCipher> stream_;
  std::shared_ptr<buf::ByteWriter> writer_;
  std::shared_ptr<buf::Writer> buf_writer_;
  std::vector<uint8_t> scratch_;
};

inline std::shared_ptr<CryptionReader> NewCryptionReader(std::shared_ptr<StreamCipher> stream,
                                                         std::shared_ptr<buf::ByteReader> reader) {
  return std::make_shared<CryptionReader>(std::move(stream), std::move(reader));
}
inline std::shared_ptr<CryptionWriter> NewCryptionWriter(std::shared_ptr<StreamCipher> stream,
                                                         std::shared_ptr<buf::ByteWriter> writer) {
  return std::make_shared<CryptionWriter>(std::move(stream), std::move(writer));
}

}  // namespace norrix::crypto
