/*
 * Builds the deprecation notice around a feature's name and writes it to the log at the severity
 * newError gives by default.
 */
#include "core/features/feature.h"

#include <string>

namespace norrix::features {

void PrintDeprecatedFeatureWarning(std::string_view feature) {
  errors::WriteToLog(newError("You are using a deprecated feature: ", std::string(feature),
                              ". Please update your config file with latest configuration format, "
                              "or update your client software."));
}

}  // namespace norrix::features
