#pragma once
// One side of a dispatched session: what it reads comes from the other side's writer, what it
// writes reaches the other side's reader.

#include <memory>

namespace norrix::buf {
class Reader;
class Writer;
}  // namespace norrix::buf

namespace norrix::transport {

struct Link {
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
};

}  // namespace norrix::transport
