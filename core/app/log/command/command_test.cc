/*
 * Calls LoggerServer::RestartLogger directly, without a gRPC server, first on an empty instance
 * and then on one holding a log app whose file opener only counts. The status is flattened to one
 * string, so code and message are compared together.
 */
#include "core/app/log/command/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/app/log/log.h"

namespace norrix::app::log::command {
namespace {

std::string Outcome(const grpc::Status& s) {
  if (s.ok()) return "OK";
  // An UNKNOWN status, numbered 2, gives "2 " followed by its message.
  return std::to_string(static_cast<int>(s.error_code())) + " " + s.error_message();
}

std::string Restart(const std::shared_ptr<core::Instance>& instance) {
  LoggerServer server(instance);
  pb::RestartLoggerRequest req;
  pb::RestartLoggerResponse resp;
  return Outcome(server.RestartLogger(nullptr, &req, &resp));
}

TEST(LoggerServiceTest, RestartReopensTheLogFiles) {
  EXPECT_EQ(Restart(core::Instance::NewEmpty()),
            "2 norrix/core/app/log/command: unable to get logger instance");

  // Each open of the log file is counted; the third one fails.
  std::atomic<int> opens{0};
  Outputs outputs;
  outputs.file = [&](const std::string& path) -> Result<::norrix::log::WriterCreator> {
    // The count is 1 after the first Start and 2 after the first restart, so the second restart
    // gets the error.
    if (++opens == 3) return std::unexpected(errors::New("open ", path, ": no space left"));
    return ::norrix::log::WriterCreator([] { return nullptr; });
  };
  ::norrix::core::app::log::Config config;
  // The access log type stays unset and opens no file, so one Start adds exactly one to opens.
  config.set_error_log_type(::norrix::core::app::log::File);
  config.set_error_log_path("/var/log/norrix/error.log");
  auto app = std::make_shared<log::Instance>(config, outputs);
  auto instance = core::Instance::NewEmpty();
  ASSERT_FALSE(instance->AddFeature(app));
  ASSERT_FALSE(app->Start());
  EXPECT_EQ(opens, 1);

  EXPECT_EQ(Restart(instance), "OK");
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(Restart(instance),
            "2 norrix/core/app/log/command: failed to start logger > "
            "norrix/core/app/log: failed to initialize error logger > "
            "open /var/log/norrix/error.log: no space left");
}

}  // namespace
}  // namespace norrix::app::log::command
