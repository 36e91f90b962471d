#include "core/app/dispatcher/stats_writer.h"

namespace norrix::app::dispatcher {

Awaitable<Error> SizeStatWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  counter_->Add(mb.Len());
  Error err = co_await writer_->WriteMultiBuffer(std::move(mb));
  co_return err;
}

}  // namespace norrix::app::dispatcher
