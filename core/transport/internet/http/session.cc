/*
 * Runs many streams over one HTTP/2 connection with nghttp2, each seen by its user as a connection
 * backed by two pipes. ReadLoop feeds received bytes to nghttp2, whose callbacks record what came;
 * Deliver then moves data and stream ends into the pipes and hands accepted requests to
 * on_stream_. WriteLoop pulls out the frames to send, and nghttp2 fetches stream bodies through
 * OnRead. While the loops run, nghttp2 and the stream table belong to the session's executor, so
 * work from other loops is passed to it, and Kick wakes the writer after frames were queued.
 */
#include "core/transport/internet/http/session.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/common.h"
#include "core/common/net/connection.h"
#include "core/transport/internet/http/http.h"
#include "core/transport/internet/stream_pipe.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::transport::internet::http {

// One stream's state. The fields below the pipes belong to the session's executor.
class H2Stream final : public buf::ReadableCallback, public std::enable_shared_from_this<H2Stream> {
 public:
  // Weak, because the session owns its listed streams through streams_; a strong pointer back
  // would form a cycle.
  std::weak_ptr<H2Session> session;
  std::shared_ptr<H2Session> Owner() const { return session.lock(); }
  int32_t id = -1;
  // What the stream's user writes, sent by the session; and what the session receives, read by
  // the user.
  std::shared_ptr<pipe::Reader> up_reader;
  std::shared_ptr<pipe::Writer> up_writer;
  std::shared_ptr<pipe::Reader> down_reader;
  std::shared_ptr<pipe::Writer> down_writer;

  buf::MultiBuffer send_hold;  // taken from up_reader, not sent yet
  bool send_eof = false;
  std::shared_ptr<H2Stream> waiting;  // set while a wait for up_reader is pending
  buf::MultiBuffer pending_in;        // received, not in down_writer yet
  size_t unconsumed = 0;              // handed to the user, not read by it yet
  // True while the stream sits in touched_, so that several chunks from one read queue it once.
  bool touched = false;
  bool open = false;  // the library still knows the stream
  // END_STREAM was received; local_ended means it was sent. One direction can be over while the
  // other still carries data.
  bool remote_ended = false;
  bool local_ended = false;
  // The stream closed without END_STREAM from the peer, so its reader gets an error instead of a
  // clean end.
  bool reset = false;
  bool app_closed = false;
  // Server: the request got another status than 200; its body is read and dropped.
  bool refused = false;
  size_t discarded = 0;
  // Keeps Deliver from ending down_writer twice: a stream can be touched for its END_STREAM and
  // again when it closes.
  bool down_done = false;
  size_t header_bytes = 0;
  RequestHead head;
  // Client: the response status (0 until it came), and the marker closed when it came or the
  // stream ended first.
  std::atomic<int> status{0};
  signal::done::Instance response;

  void OnReadable(Error) override {
    // Moving the pointer to a local keeps the stream alive through this call and clears waiting,
    // so that OnRead can start the next wait.
    std::shared_ptr<H2Stream> self = std::move(waiting);
    if (auto s = session.lock()) s->ResumeData(*this);
  }
};

namespace {

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  // The struct only points at the strings. With no NO_COPY flag nghttp2 copies them during the
  // submit call, so temporaries and locals may be passed as long as they live until then.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

H2Session* Self(void* user) { return static_cast<H2Session*>(user); }

// The most bytes one write to the connection collects.
constexpr size_t kWriteBatch = 64 << 10;
// What a stream's reader takes before it reports it to the session (the window reopens by it):
// the user usually sits on another loop, and every report is a hand-over to this one.
constexpr size_t kConsumeBatch = 32 << 10;
// The most request body a refused request may still send before its stream is reset.
constexpr size_t kRefusedBodyLimit = 64 << 10;

}  // namespace

H2Session::H2Session(std::shared_ptr<Connection> conn, Role role)
    : conn_(std::move(conn)), role_(role), ex_(conn_->GetExecutor()), kick_(ex_) {}

H2Session::~H2Session() {
  // The running loops hold the session, so this happens after they returned or if they never
  // started. ng_ is null when Init did not run.
  if (ng_ != nullptr) nghttp2_session_del(ng_);
  conn_->Close();
}

void H2Session::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows reopen only as the streams' readers take the data.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxHeaderBytes);
  if (role_ == Role::kServer) {
    nghttp2_session_server_new2(&ng_, cbs, this, opt);
  } else {
    nghttp2_session_client_new2(&ng_, cbs, this, opt);
  }
  // The session took its own copy of the options and callbacks, so both can be freed here.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
  };
  // ENABLE_PUSH is a client's setting only.
  if (role_ == Role::kServer) {
    // Sends entries 1 to 3. The client sends 0 to 2 and so announces no limit on concurrent
    // streams.
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv + 1, 3);
  } else {
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, 3);
  }
  // Stream 0 stands for the whole connection. INITIAL_WINDOW_SIZE affects only the windows of
  // streams, so the connection's window needs its own call.
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

void H2Session::Start() {
  Init();
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->ReadLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->WriteLoop(); }, asio::detached);
}

void H2Session::Serve(Decide decide, ConnHandler on_stream) {
  // Both callbacks are in place before the loops start, since AcceptRequest uses them; without
  // decide_ it answers 404.
  decide_ = std::move(decide);
  on_stream_ = std::move(on_stream);
  Start();
}

void H2Session::Kick() {
  // The flag covers a kick that comes while WriteLoop is busy, for example in a write: cancelling
  // a timer nobody waits on does nothing, and the wake-up would be lost.
  kicked_ = true;
  kick_.cancel();
}

void H2Session::Close() {
  // New streams are refused from here on, while the teardown is posted because Fail changes state
  // that belongs to the session's executor.
  usable_ = false;
  asio::post(ex_, [self = shared_from_this()] { self->Fail(ClosedError()); });
}

// Ends the session once; the first error is kept and later calls return at once. Closing the pipes
// and response markers releases the streams' users, closing conn_ ends pending I/O, and cancelling
// the timer lets WriteLoop see dead_ and leave.
void H2Session::Fail(Error err) {
  if (dead_) return;
  dead_ = true;
  usable_ = false;
  error_ = err;
  for (auto& [id, st] : streams_) {
    st->open = false;
    st->down_writer->CloseError();
    st->up_reader->CloseError();
    st->response.Close();
  }
  streams_.clear();
  conn_->Close();
  kick_.cancel();
}

std::shared_ptr<H2Stream> H2Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Builds the pipes only. The caller still has to set id and open and enter the stream in streams_,
// or the callbacks will not find it.
std::shared_ptr<H2Stream> H2Session::NewStream(const session::Context* ctx) {
  auto st = std::make_shared<H2Stream>();
  st->session = weak_from_this();
  pipe::Settings up;
  if (ctx != nullptr) up = pipe::SettingsFromContext(*ctx);
  // What waits to be sent is bounded whatever the session's buffer policy says.
  if (up.limit < 0 || up.limit > kSendQueue) up.limit = kSendQueue;
  std::tie(st->up_reader, st->up_writer) = pipe::New(std::move(up));
  // Unbounded as a queue, bounded by the stream's flow-control window.
  std::tie(st->down_reader, st->down_writer) = pipe::New();
  return st;
}

// The user writes into up_writer and reads from down_reader through a wrapper that reports what
// was taken. Server streams also show the addresses of the connection they share.
ConnectionPtr H2Session::StreamConnection(const std::shared_ptr<H2Stream>& st, Executor user_ex) {
  std::vector<net::ConnectionOption> opts = {
      net::ConnectionInputMulti(st->up_writer),
      net::ConnectionOutputMulti(
          std::make_shared<StreamPipeReader<H2Stream>>(st, ex_, kConsumeBatch)),
      net::ConnectionOnClose(std::make_shared<StreamPipeCloser<H2Stream>>(st, ex_)),
      net::ConnectionExecutor(std::move(user_ex)),
  };
  if (role_ == Role::kServer) {
    opts.push_back(net::ConnectionLocalAddr(conn_->LocalAddr()));
    opts.push_back(net::ConnectionRemoteAddr(conn_->RemoteAddr()));
  }
  return net::NewConnection(std::move(opts));
}

void H2Session::Consume(H2Stream& st, size_t n) {
  // The clamp keeps the credit within what was received: once StreamClosedByApp has returned
  // everything, a late report from the reader finds 0 and does nothing.
  n = std::min(n, st.unconsumed);
  if (n == 0 || dead_) return;
  st.unconsumed -= n;
  if (st.open) {
    nghttp2_session_consume(ng_, st.id, n);
  } else {
    // A closed stream has no window left, but its bytes still count against the connection's.
    // Without this return the other streams would slowly lose room.
    nghttp2_session_consume_connection(ng_, n);
  }
  Kick();
}

void H2Session::StreamClosedByApp(const std::shared_ptr<H2Stream>& st) {
  if (st->app_closed || dead_) return;
  st->app_closed = true;
  buf::ReleaseMulti(st->pending_in);
  // Nobody will read the rest, so its window is given back now, both for bytes in the pipe and for
  // those released from pending_in.
  Consume(*st, st->unconsumed);
  // The peer is told to stop only once everything written has left, or it could lose the end.
  if (st->open && st->local_ended && !st->remote_ended) {
    // If the local end has not been sent yet, OnFrameSend submits this reset when it goes out.
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id,
                              role_ == Role::kClient ? NGHTTP2_CANCEL : NGHTTP2_NO_ERROR);
  }
  Kick();
}

void H2Session::ResumeData(H2Stream& st) {
  if (dead_ || !st.open) return;
  // Undoes the NGHTTP2_ERR_DEFERRED that OnRead returned; until then nghttp2 does not ask this
  // stream for data.
  nghttp2_session_resume_data(ng_, st.id);
  Kick();
}

// Called by nghttp2 while WriteLoop collects frames. It fills send_hold from the pipe without
// waiting, copies out at most length bytes and keeps the rest for the next frame.
ssize_t H2Session::OnRead(nghttp2_session*, int32_t, uint8_t* out, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  while (!st->send_eof && static_cast<size_t>(st->send_hold.Len()) < length) {
    auto got = st->up_reader->TryReadMultiBuffer();
    if (!got) break;
    if (!*got) {
      // The writer ended with an error, not a clean end. This return value makes nghttp2 reset the
      // one stream and leaves the session running.
      if (!buf::IsEndOfStream(got->error())) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      st->send_eof = true;
      break;
    }
    buf::MergeMulti(st->send_hold, std::move(**got));
  }
  int32_t n = buf::SplitBytes(st->send_hold, std::span<uint8_t>(out, length));
  // The end flag may go with the last bytes. With 20000 bytes held, length 16384 and the writer
  // finished, the first call returns 16384 and the next returns 3616 with EOF.
  if (st->send_hold.IsEmpty() && st->send_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return n;
  }
  if (n > 0) return n;
  // Nothing to send yet: wait for the writer, then resume.
  if (!st->waiting) {
    // The pipe gets a plain reference to the stream, so the stream holds itself until OnReadable
    // runs. The pointer also limits it to one pending wait.
    st->waiting = st->shared_from_this();
    st->up_reader->AsyncWaitReadable(Self(user)->ex_, *st);
  }
  return NGHTTP2_ERR_DEFERRED;
}

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Session* s = Self(user);
  // Only a server's request heads create streams here. A client's streams are entered by Submit,
  // and trailers belong to a stream that already exists.
  if (s->role_ != Role::kServer || frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  auto st = s->NewStream(nullptr);
  st->id = frame->hd.stream_id;
  st->open = true;
  s->streams_[st->id] = st;
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
  H2Session* s = Self(user);
  auto st = s->Find(frame->hd.stream_id);
  if (!st) return 0;
  // Counts as HTTP/2 defines the header list size, with 32 bytes added per field: ":method" with
  // "PUT" is 7 + 3 + 32 = 42. The sum runs over the whole stream, trailers included, and passing
  // the limit fails that stream alone.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (s->role_ == Role::kServer) {
    if (n == ":method") {
      st->head.method = v;
    } else if (n == ":path") {
      st->head.path = v;
    } else if (n == ":authority" || (n == "host" && st->head.host.empty())) {
      st->head.host = v;
    }
  } else if (n == ":status" && valuelen == 3) {
    int code = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
    // An interim (1xx) head is followed by the real one.
    if (code >= 200) st->status = code;
  }
  return 0;
}

int H2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Session* s = Self(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // The peer takes no new streams; those already open carry on.
    s->usable_ = false;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_SETTINGS) {
    // The peer may have changed its limit on concurrent streams.
    s->UpdateFull();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto st = s->Find(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (s->role_ == Role::kServer && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->AcceptRequest(st);
    } else if (s->role_ == Role::kClient && st->status.load() != 0) {
      // status is stored before the marker closes, so whoever wakes from it finds the final value.
      st->response.Close();
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    st->remote_ended = true;
    if (!st->touched) st->touched = true, s->touched_.push_back(st);
  }
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Session* s = Self(user);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto st = s->Find(frame->hd.stream_id);
  if (!st) return 0;
  // Reached for a HEADERS frame too, since a refusal has no body and ends the stream with its
  // head.
  st->local_ended = true;
  // A refused request may still be sending its body: clients (curl among them) that meet a
  // reset before they sent it drop the answer they already have, so the body is let in and
  // dropped (up to kRefusedBodyLimit) and the stream ends with the request.
  if (st->app_closed && !st->remote_ended && (!st->refused || st->discarded > kRefusedBodyLimit)) {
    nghttp2_submit_rst_stream(s->ng_, NGHTTP2_FLAG_NONE, st->id,
                              s->role_ == Role::kClient ? NGHTTP2_CANCEL : NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data,
                           size_t len, void* user) {
  H2Session* s = Self(user);
  auto st = s->Find(id);
  if (!st || st->app_closed) {
    // Dropped bytes must be credited at once, as no reader will ever report them.
    nghttp2_session_consume(ng, id, len);
    if (st && st->refused && st->discarded <= kRefusedBodyLimit) {
      st->discarded += len;
      // In chunks of 16384 the fourth makes 65536, which is still allowed, and the fifth makes
      // 81920 and resets the stream. If the answer has not left by then, OnFrameSend does it.
      if (st->discarded > kRefusedBodyLimit && st->local_ended) {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }
  // The chunk is copied because data is valid only during the callback. Callbacks cannot suspend,
  // so the pipe is written later, in Deliver.
  buf::MergeBytes(st->pending_in, std::span<const uint8_t>(data, len));
  st->unconsumed += len;
  if (!st->touched) st->touched = true, s->touched_.push_back(st);
  return 0;
}

void H2Session::UpdateFull() {
  if (role_ != Role::kClient) return;
  const uint32_t allowed =
      nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // With 100 streams allowed, the hundredth sets full_ and the next close clears it.
  full_ = streams_.size() >= allowed;
}

int H2Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  H2Session* s = Self(user);
  auto st = s->Find(id);
  if (!st) return 0;
  st->open = false;
  // Runs inside either mem_recv or mem_send. After the erase Find no longer returns the stream,
  // and touched_ keeps it alive until Deliver has ended its pipes.
  if (!st->remote_ended) st->reset = true;
  s->streams_.erase(id);
  s->UpdateFull();
  if (!st->touched) st->touched = true, s->touched_.push_back(st);
  return 0;
}

void H2Session::AcceptRequest(const std::shared_ptr<H2Stream>& st) {
  int status = decide_ ? decide_(st->head) : 404;
  if (status != 200) {
    const std::string code = std::to_string(status);
    nghttp2_nv nv[] = {Nv(":status", code)};
    // Without a data provider nghttp2 puts END_STREAM on the head itself.
    nghttp2_submit_response(ng_, st->id, nv, 1, nullptr);
    st->app_closed = true;
    st->refused = true;
    return;
  }
  nghttp2_nv nv[] = {Nv(":status", "200"), Nv("cache-control", "no-store")};
  nghttp2_data_provider prd;
  // nghttp2 keeps this raw pointer; streams_ holds the stream until OnStreamClose, after which
  // OnRead is not called for it.
  prd.source.ptr = st.get();
  prd.read_callback = OnRead;
  nghttp2_submit_response(ng_, st->id, nv, 2, &prd);
  // The handler is started later by Deliver, outside the nghttp2 callback.
  accepted_.push_back(st);
}

Awaitable<void> H2Session::Deliver() {
  std::vector<std::shared_ptr<H2Stream>> list;
  // Swapped out first, because both loops call this and a callback may add to touched_ while this
  // one is suspended.
  list.swap(touched_);
  for (auto& st : list) {
    st->touched = false;
    if (!st->pending_in.IsEmpty()) {
      if (st->app_closed) {
        buf::ReleaseMulti(st->pending_in);
      } else {
        // The queue has no limit: this never waits.
        co_await st->down_writer->WriteMultiBuffer(std::move(st->pending_in));
        st->pending_in = buf::MultiBuffer();
      }
    }
    // Comes after the write above, so the reader gets all the data before the end.
    if (!st->down_done && (st->remote_ended || st->reset)) {
      st->down_done = true;
      if (st->remote_ended) {
        st->down_writer->Close();
      } else {
        st->down_writer->CloseError();
      }
    }
    if (!st->open) {
      // Nothing more can be sent: the user's writes fail from now on.
      st->up_reader->CloseError();
      st->response.Close();
    }
  }
  std::vector<std::shared_ptr<H2Stream>> accepted;
  accepted.swap(accepted_);
  for (auto& st : accepted) {
    // Runs after the loop above, so body data that came in the same read is already in the pipe.
    if (on_stream_) on_stream_(StreamConnection(st, ex_));
  }
}

Awaitable<void> H2Session::ReadLoop() {
  std::shared_ptr<H2Session> self = shared_from_this();
  // A server waits a limited time for the client's first frames.
  if (role_ == Role::kServer) conn_->SetReadDeadline(Clock::now() + std::chrono::seconds(8));
  bool first = true;
  while (!dead_) {
    Result<buf::MultiBuffer> r = co_await conn_->ReadMultiBuffer();
    // WriteLoop or Close may have failed the session during the wait; nghttp2 must not be fed
    // after that.
    if (dead_) break;
    if (!r) {
      Fail(r.error());
      break;
    }
    // The deadline is for the first read only; an established connection may stay idle.
    if (first && role_ == Role::kServer) conn_->SetReadDeadline(TimePoint{});
    first = false;
    for (const buf::Buffer& b : *r) {
      std::span<const uint8_t> bytes = b.Bytes();
      ssize_t rv = nghttp2_session_mem_recv(ng_, bytes.data(), bytes.size());
      if (rv < 0) {
        Fail(newError("HTTP/2 error: ", nghttp2_strerror(static_cast<int>(rv))));
        break;
      }
    }
    // The break above leaves only the inner loop, so the failure is checked again here.
    if (dead_) break;
    co_await Deliver();
    // Received frames can queue replies such as SETTINGS or PING acknowledgements, which WriteLoop
    // has to send.
    Kick();
  }
}

Awaitable<void> H2Session::WriteLoop() {
  std::shared_ptr<H2Session> self = shared_from_this();
  std::string out;
  while (!dead_) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        Fail(newError("HTTP/2 error: ", nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      // Copied, because nghttp2 may reuse the memory on its next call; it also lets many small
      // frames leave in one write.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      // Checked after the append, so a batch can pass the limit by one frame: 65000 bytes plus a
      // frame of 16393 make 81393.
      if (out.size() >= kWriteBatch) break;
    }
    // Streams the sending just closed hand their ends over.
    if (!touched_.empty()) co_await Deliver();
    if (!out.empty()) {
      Error err = co_await buf::WriteAllBytes(
          *conn_, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
      if (err) {
        Fail(err);
        co_return;
      }
      // More frames may have been queued during the write, so nghttp2 is asked again before any
      // sleep.
      continue;
    }
    if (dead_) break;
    // nghttp2 expects and has nothing more, as after a GOAWAY once the last stream is gone.
    if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
      Fail(newError("HTTP/2 connection ended"));
      break;
    }
    if (kicked_) {
      kicked_ = false;
      continue;
    }
    // A timer that never expires serves as a wake-up signal: only a cancel from Kick or Fail ends
    // the wait.
    kick_.expires_at(asio::steady_timer::time_point::max());
    co_await kick_.async_wait(kUseTuple);
    kicked_ = false;
  }
}

// Must run on the session's executor; OpenStream spawns it there. It does not wait for the
// response.
Awaitable<Result<std::shared_ptr<H2Stream>>> H2Session::Submit(session::Context ctx,
                                                               std::string path, std::string host) {
  if (dead_ || !usable_) co_return std::unexpected(error_ ? error_ : newError("session closed"));
  auto st = NewStream(&ctx);
  nghttp2_nv nv[] = {Nv(":method", "PUT"), Nv(":scheme", "https"), Nv(":authority", host),
                     Nv(":path", path), Nv("accept-encoding", "identity")};
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = OnRead;
  int32_t id = nghttp2_submit_request(ng_, nullptr, nv, 5, &prd, nullptr);
  if (id < 0) {
    // nghttp2 can assign no further stream, for instance when the ids are used up, so the session
    // takes no new ones while existing streams continue.
    usable_ = false;
    co_return std::unexpected(newError("HTTP/2 error: ", nghttp2_strerror(id)));
  }
  st->id = id;
  st->open = true;
  // Nothing suspends between the submit and this line, so WriteLoop cannot call OnRead before the
  // stream is listed.
  streams_[id] = st;
  UpdateFull();
  Kick();
  co_return st;
}

Awaitable<Result<ConnectionPtr>> H2Session::OpenStream(session::Context ctx, net::Destination dest,
                                                       std::string path, std::string host) {
  auto failed = [&dest](Error cause) {
    return std::unexpected(newError("failed to dial to ", dest.String()).Base(cause).AtWarning());
  };
  // Taken before the hop to ex_, so that the finished connection works on the caller's executor
  // and not on the session's.
  Executor user_ex = co_await asio::this_coro::executor;
  auto submitted = co_await asio::co_spawn(
      ex_,
      [self = shared_from_this(), ctx, path = std::move(path), host = std::move(host)] {
        return self->Submit(ctx, path, host);
      },
      asio::use_awaitable);
  if (!submitted) co_return failed(submitted.error());
  std::shared_ptr<H2Stream> st = std::move(*submitted);
  // Ends when the final head arrives, the stream or session ends, or the context stops the wait.
  Error err = co_await st->response.Wait({.ctx = &ctx});
  int status = st->status.load();
  if (err || status != 200) {
    // The stream is of no use: end it.
    st->up_writer->CloseError();
    StreamPipeCloser<H2Stream>(st, ex_).Close();
    if (err) co_return failed(err);
    // The marker also closes for a stream that ended early, and a status still at 0 tells that
    // case from a real answer.
    if (status == 0) co_return failed(newError("stream ended before the response"));
    co_return std::unexpected(newError("unexpected status", status).AtWarning());
  }
  co_return StreamConnection(st, std::move(user_ex));
}

}  // namespace norrix::transport::internet::http
