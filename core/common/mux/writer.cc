#include "core/common/mux/writer.h"

#include <utility>

namespace norrix::mux {

namespace {

// Metadata is at most 264 bytes and the buffer is fresh: a failure is the codec refusing the
// target (a name over 255 bytes).
Result<buf::Buffer> MetadataBuffer(const FrameMetadata& meta) {
  buf::Buffer b = buf::New();
  Error err = meta.WriteTo(b);
  if (err) return std::unexpected(err);
  return b;
}

}  // namespace

Writer::Writer(uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> conn,
               protocol::TransferType type)
    : dest_(std::move(dest)), conn_(std::move(conn)), id_(id), type_(type), followup_(false) {}

Writer::Writer(uint16_t id, std::shared_ptr<buf::Writer> conn, protocol::TransferType type,
               std::shared_ptr<const Session> session)
    : conn_(std::move(conn)), session_(std::move(session)), id_(id), type_(type), followup_(true) {}

Awaitable<Error> Writer::WriteFrame(buf::MultiBuffer data, bool with_data) {
  FrameMetadata meta;
  meta.session_id = id_;
  meta.status = static_cast<uint8_t>(followup_ ? SessionStatus::kKeep : SessionStatus::kNew);
  if (!followup_) meta.target = dest_;
  if (with_data) meta.option = kOptionData;
  followup_ = true;
  Result<buf::Buffer> made = MetadataBuffer(meta);
  if (!made) {
    buf::ReleaseMulti(data);
    co_return newError("failed to write frame of session ", id_).Base(made.error());
  }
  buf::Buffer head = std::move(*made);
  if (with_data) {
    const int32_t len = data.Len();
    std::span<uint8_t> field = head.Extend(2);
    field[0] = static_cast<uint8_t>(len >> 8);
    field[1] = static_cast<uint8_t>(len);
  }
  buf::MultiBuffer frame;
  frame.push_back(std::move(head));
  buf::MergeMulti(frame, data);
  co_return co_await conn_->WriteMultiBuffer(std::move(frame));
}

Awaitable<Error> Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (session_ && session_->Detached()) {
    buf::ReleaseMulti(mb);
    co_return newError("session ", id_, " was replaced by the peer");
  }
  if (mb.IsEmpty()) co_return co_await WriteFrame({}, false);
  while (!mb.IsEmpty()) {
    buf::MultiBuffer piece;
    if (type_ == protocol::TransferType::kPacket) {
      buf::Buffer datagram = buf::SplitFirst(mb);
      // A datagram larger than a frame may carry cannot be sent whole: it is dropped, as a
      // network drops what it cannot carry.
      if (datagram.Len() > kMaxPacketData) continue;
      piece.push_back(std::move(datagram));
    } else {
      piece = buf::SplitSize(mb, kMaxStreamData);
    }
    Error err = co_await WriteFrame(std::move(piece), true);
    if (err) {
      buf::ReleaseMulti(mb);
      co_return err;
    }
  }
  co_return Error{};
}

Awaitable<void> Writer::Close() {
  if (session_ && session_->Detached()) co_return;
  (void)co_await conn_->WriteMultiBuffer(EndFrame(id_, has_error_));
}

buf::MultiBuffer EndFrame(uint16_t id, bool with_error) {
  FrameMetadata meta;
  meta.session_id = id;
  meta.status = static_cast<uint8_t>(SessionStatus::kEnd);
  if (with_error) meta.option = kOptionError;
  // An End frame names no target, so it is always written.
  return buf::MultiBuffer(std::move(*MetadataBuffer(meta)));
}

}  // namespace norrix::mux
