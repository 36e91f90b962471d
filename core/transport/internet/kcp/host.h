#pragma once
// What an mKCP connection offers its sending and receiving workers: its state, its clock, its
// settings, its round-trip estimate and its output. The workers see nothing else of it, so tests
// drive them with a host of their own and a clock they move by hand.

#include <cstdint>

#include "core/transport/internet/kcp/config.h"
#include "core/transport/internet/kcp/segment.h"

namespace norrix::transport::internet::kcp {

enum class State : int32_t {
  kOpen = 0,             // transfer both ways
  kLocalClosing = 1,     // Close was called here: the queue drains, reading reports the end
  kPeerClosing = 2,      // the peer closed its writing side: writing fails, reading goes on
  kTerminating = 3,      // a terminate command goes out at every flush, nothing else
  kPeerTerminating = 4,  // the peer terminated: what arrived can still be read
  kTerminated = 5,       // finished
};

// The round-trip estimate of one connection (milliseconds of the connection clock).
class RoundTripInfo {
 public:
  explicit RoundTripInfo(uint32_t min_rtt) : min_rtt_(min_rtt) {}
  uint32_t Timeout() const { return rto_; }
  uint32_t SmoothedTime() const { return srtt_; }
  // One sample r taken at clock time t; samples above 2^31 - 1 are ignored.
  void Update(uint32_t r, uint32_t t);
  // The peer's retransmission timeout replaces ours when ours was not updated for 3 seconds.
  void UpdatePeerRTO(uint32_t v, uint32_t t);

 private:
  uint32_t variation_ = 0;
  uint32_t srtt_ = 0;
  uint32_t rto_ = 100;
  uint32_t min_rtt_;
  uint32_t updated_ = 0;
};

class WorkerHost {
 public:
  virtual uint16_t Conversation() const = 0;
  // Milliseconds since the connection was made.
  virtual uint32_t Elapsed() const = 0;
  virtual State GetState() const = 0;
  virtual const Config* Settings() const = 0;
  virtual RoundTripInfo& RoundTrip() = 0;
  // Sends one segment as one datagram; a failure loses it (the workers repeat what matters).
  virtual void Output(const DataSegment& s) = 0;
  virtual void Output(const AckSegment& s) = 0;
  virtual void Output(const CmdOnlySegment& s) = 0;
  // Sends a command-only segment with the connection's progress.
  virtual void Ping(uint32_t now, Command cmd) = 0;

 protected:
  ~WorkerHost() = default;
};

}  // namespace norrix::transport::internet::kcp
