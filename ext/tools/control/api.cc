/*
 * Implements the "api" command, which sends one request written as protobuf text to a running
 * server over gRPC and prints the reply as text. Execute parses the flags, checks the address and
 * connects, then splits the Service.Method selector and looks up the service's handler. The
 * handler checks the method, creates a stub and leaves parsing, calling and printing to
 * CallMethod. Failures come back as error values, and Execute adds the context of dialling or
 * calling.
 */
#include "ext/tools/control/api.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "core/app/log/command/command.grpc.pb.h"
#include "core/app/stats/command/command.grpc.pb.h"
#include "core/common/common.h"
#include "core/main/flags.h"
#include "ext/sysio/file.h"
#include "ext/tools/conf/common.h"

namespace norrix::tools::control {
namespace {

namespace stats = ::norrix::core::app::stats::command;
namespace logger = ::norrix::core::app::log::command;

// Describe repeats this address in its usage text, so the two have to change together.
constexpr char kDefaultServer[] = "127.0.0.1:8080";

// Keeps the text parser's first complaint (line and column 1-based) instead of logging it.
class ParseErrors final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (text.empty()) {
      text = std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
    }
  }
  std::string text;
};

Error ParseRequest(const std::string& text, google::protobuf::Message& request) {
  ParseErrors errs;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errs);
  if (parser.ParseFromString(text, &request)) return {};
  // The fixed text covers a failed parse for which no error was collected.
  return errors::New(errs.text.empty() ? "cannot parse the request" : errs.text);
}

// The array is indexed by the numeric status code, so its order must follow gRPC's numbering from
// 0 to 16: code 5 gives "NotFound". A negative code turns into a huge size_t and falls back to
// "Unknown" like one past the end.
const char* CodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

Error CallError(const grpc::Status& s) {
  return errors::New("rpc error: code = ", CodeName(s.error_code()), " desc = ", s.error_message());
}

Error UnknownMethod(const std::string& method) { return errors::New("Unknown method: ", method); }

// One unary call: the request parsed from text, the reply printed as text.
template <typename Request, typename Reply, typename Call>
Result<std::string> CallMethod(const std::string& request_text, Call call) {
  Request request;
  // Parsing comes before the call, so a malformed request is reported without anything being sent
  // to the service.
  if (Error err = ParseRequest(request_text, request)) return std::unexpected(err);
  Reply reply;
  grpc::ClientContext context;  // no deadline
  grpc::Status s = call(context, request, reply);
  if (!s.ok()) return std::unexpected(CallError(s));
  std::string text;
  google::protobuf::TextFormat::PrintToString(reply, &text);
  return text;
}

Result<std::string> CallStatsService(const std::shared_ptr<grpc::Channel>& channel,
                                     const std::string& method, const std::string& request) {
  // The method is compared in lower case, while the error repeats it as typed.
  if (conf::ToLower(method) != "getstats") return std::unexpected(UnknownMethod(method));
  auto stub = stats::StatsService::NewStub(channel);
  // The lambda holds stub by reference, which works because CallMethod finishes the call before it
  // returns.
  return CallMethod<stats::GetStatsRequest, stats::GetStatsResponse>(
      request, [&](grpc::ClientContext& c, const auto& req, auto& reply) {
        return stub->GetStats(&c, req, &reply);
      });
}

Result<std::string> CallLogService(const std::shared_ptr<grpc::Channel>& channel,
                                   const std::string& method, const std::string& request) {
  if (conf::ToLower(method) != "restartlogger") return std::unexpected(UnknownMethod(method));
  auto stub = logger::LoggerService::NewStub(channel);
  return CallMethod<logger::RestartLoggerRequest, logger::RestartLoggerResponse>(
      request, [&](grpc::ClientContext& c, const auto& req, auto& reply) {
        return stub->RestartLogger(&c, req, &reply);
      });
}

// "host:port" or "[v6]:port" with a port from 1 to 65535; anything else would leave gRPC
// retrying a target it can never reach.
Error CheckServerAddress(std::string_view address) {
  auto bad = [&] { return errors::New("invalid server address: ", std::string(address)); };
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:80" gives "[::1]" and "80". A colon
  // at position 0 means an empty host and is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.front() == '[') {
    // Three characters are the two brackets and at least one between them, so "[]" is refused.
    if (host.size() < 3 || host.back() != ']') return bad();
  } else if (host.find_first_of(":[]/ ") != std::string_view::npos) {
    // An IPv6 address without brackets ends here: "::1:80" splits into "::1" and "80", and the
    // colons left in the host give it away.
    return bad();
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Comparing end with the end of the text refuses trailing characters, as in "80x". The range
  // needs its own test because 65536 still fits in an unsigned.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return bad();
  }
  return {};
}

}  // namespace

// Splits at the first dot and drops everything from the second on: "A.B.C" gives "A" and "B".
// Without a dot the method is empty, which the handlers then refuse as unknown.
std::pair<std::string, std::string> GetServiceMethod(std::string_view selector) {
  size_t dot = selector.find('.');
  if (dot == std::string_view::npos) return {std::string(selector), ""};
  std::string_view rest = selector.substr(dot + 1);
  return {std::string(selector.substr(0, dot)), std::string(rest.substr(0, rest.find('.')))};
}

// Expects the name already in lower case, as Execute passes it, and returns null for an unknown
// service.
ServiceHandler FindServiceHandler(std::string_view service) {
  if (service == "statsservice") return CallStatsService;
  if (service == "loggerservice") return CallLogService;
  return nullptr;
}

Description ApiCommand::Describe() const {
  return {"Call Norrix API",
          {"norrixctl api [--server=127.0.0.1:8080] Service.Method Request",
           "Call an API in an Norrix process.", "The following methods are currently supported:",
           "\tLoggerService.RestartLogger", "\tStatsService.GetStats"}};
}

Error ApiCommand::Execute(const std::vector<std::string>& args) {
  main::FlagSet flags("api");
  flags.String("server", kDefaultServer, "Server address");
  std::string flag_err;
  if (!flags.Parse(args, flag_err)) {
    (void)sysio::WriteAll(STDERR_FILENO, flag_err);
    // The full text has gone to stderr, so the error carries just its first line. A request for
    // help gives ErrHelp instead.
    return flags.HelpRequested() ? ErrHelp() : errors::New(flag_err.substr(0, flag_err.find('\n')));
  }
  const std::string server = flags.GetString("server");

  if (Error err = CheckServerAddress(server)) {
    return newError("failed to dial ", server).Base(err);
  }
  // Waits as long as it takes for the server to answer.
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
  // A gRPC channel connects lazily, so this call starts the connection and blocks until it is
  // ready.
  if (!channel->WaitForConnected(gpr_inf_future(GPR_CLOCK_REALTIME))) {
    return newError("failed to dial ", server);
  }

  const std::vector<std::string>& positional = flags.Args();
  // Takes the selector and the request text; further arguments are not looked at.
  if (positional.size() < 2) return newError("service name or request not specified.");
  const std::string& selector = positional[0];
  auto [service, method] = GetServiceMethod(selector);
  ServiceHandler handler = FindServiceHandler(conf::ToLower(service));
  if (handler == nullptr) return newError("unknown service: ", service);
  Result<std::string> reply = handler(channel, method, positional[1]);
  if (!reply) return newError("failed to call service ", selector).Base(reply.error());
  return sysio::WriteAll(STDOUT_FILENO, *reply + "\n");
}

void RegisterApi() { common::Must(RegisterCommand(std::make_unique<ApiCommand>())); }

}  // namespace norrix::tools::control
