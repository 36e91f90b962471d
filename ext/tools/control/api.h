#pragma once
// The `api` command: a command-line client of a running server's management API. It calls one
// method of the services in its table, with the request given in the protobuf text format, and
// prints the reply in the same format.

#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <utility>

#include "ext/tools/control/command.h"

namespace norrix::tools::control {

// The selector split at its dots: the service before the first, the method up to the second
// (empty without a dot).
std::pair<std::string, std::string> GetServiceMethod(std::string_view selector);

// Calls `method` (as written; compared in lower case) of one service over `channel` with the
// request text; returns the reply as text. Errors: "Unknown method: " and the method (a plain
// error), the text parser's message, or the call's status.
using ServiceHandler = Result<std::string> (*)(const std::shared_ptr<grpc::Channel>& channel,
                                               const std::string& method,
                                               const std::string& request);

// The handler of a service (lower-cased name), or null.
ServiceHandler FindServiceHandler(std::string_view service);

class ApiCommand : public Command {
 public:
  std::string Name() const override { return "api"; }
  Description Describe() const override;
  Error Execute(const std::vector<std::string>& args) override;
};

void RegisterApi();

}  // namespace norrix::tools::control
