#pragma once
// Answers to a client's datagrams, written from whichever task has them.

#include "core/common/buf/buffer.h"
#include "core/transport/internet/dialer.h"

namespace norrix::proxy {

// Sends the datagram to the client through its connection on the connection's executor, without
// waiting for the write: a reply that cannot be written is lost like any datagram.
void SendDatagram(transport::internet::ConnectionPtr conn, buf::Buffer datagram);

}  // namespace norrix::proxy
