#pragma once
// A stream connection over buffer streams: makes a session look like a socket where a caller
// expects one (an outbound handler dialling through another handler, for instance). Writes go to
// a Writer (or a byte sink), reads come from a Reader (or a byte source) through a BufferedReader.

#include <functional>
#include <memory>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/io.h"
#include "core/common/buf/stream.h"
#include "core/common/common.h"
#include "core/common/net/destination.h"
#include "core/transport/internet/connection.h"

namespace norrix::net {

namespace internal {
struct ConnectionParts;
}

using ConnectionOption = std::function<void(internal::ConnectionParts&)>;

// The address LocalAddr / RemoteAddr report (default: TCP 0.0.0.0:0).
ConnectionOption ConnectionLocalAddr(Destination addr);
ConnectionOption ConnectionRemoteAddr(Destination addr);
// Writes go to the sink (through NewWriter) or to the Writer itself.
ConnectionOption ConnectionInput(std::shared_ptr<buf::ByteWriter> sink);
ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer> writer);
// Reads come from the source (through NewReader) or from the Reader, behind a BufferedReader.
ConnectionOption ConnectionOutput(std::shared_ptr<buf::ByteReader> source);
ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader> reader);
// Closed (and its result returned) by every Close of the connection.
ConnectionOption ConnectionOnClose(std::shared_ptr<common::Closable> closer);
// The executor GetExecutor reports (default: one of the process's event loops).
ConnectionOption ConnectionExecutor(Executor ex);

// A new connection with the options applied in order. Both a reader and a writer must be given.
//
// After Close, writes fail with transport::internet::ClosedError(); reads still deliver what the
// reader gives. Close ends the write side (closing a closable writer) and closes the reader's
// source when it can be closed; every call repeats that and the on-close closer. Deadlines are
// accepted and ignored. The reading side and the writing side may be used by different tasks.
std::shared_ptr<transport::internet::Connection> NewConnection(
    std::vector<ConnectionOption> options);

}  // namespace norrix::net
