/*
 * Closes chained members in order, skipping null ones, and turns an error that must not happen
 * into a message and an abort.
 */
#include "core/common/common.h"

#include <cstdio>
#include <cstdlib>

namespace norrix::common {

Error ChainedClosable::Close() {
  for (const auto& m : members_) {
    if (m) (void)m->Close();
  }
  return {};
}

void Must(const Error& err) {
  if (!err) return;
  std::string text = err.String();
  std::fprintf(stderr, "fatal: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace norrix::common
