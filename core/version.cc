/*
 * Joins the header's version constants into the first of two fixed lines.
 */
#include "core/version.h"

namespace norrix::core {

std::vector<std::string> VersionStatement() {
  return {std::string(kProductName) + " " + kVersion + " (" + kCodename + ") " + kBuild,
          "Many roads, one network."};
}

}  // namespace norrix::core
