#pragma once
// The log app: the configurable destination of every log record of the server.
//
// Creating the app makes it the process-wide log handler at once; until it is started it drops
// every record. Started, it sends general messages at or above the configured severity to the
// error logger and access messages, unfiltered, to the access logger; each logger writes to
// standard output, to a file, or nowhere. Close then Start reopens the files from the configured
// paths, so that an outside tool can rotate them.

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/app/log/config.pb.h"
#include "core/common/errors/errors.h"
#include "core/common/log/log.h"
#include "core/common/log/logger.h"
#include "core/features/feature.h"

namespace norrix::app::log {

inline constexpr errors::Component newError{"core/app/log"};

// How the app makes its loggers' writers. The program uses the defaults; tests substitute
// observable ones.
struct Outputs {
  std::function<::norrix::log::WriterCreator()> console = ::norrix::log::CreateStdoutLogWriter;
  std::function<Result<::norrix::log::WriterCreator>(const std::string& path)> file =
      ::norrix::log::CreateFileLogWriter;
  std::chrono::steady_clock::duration tick = ::norrix::log::kLoggerIdleTick;
};

class Instance final : public features::Feature, public ::norrix::log::Handler {
 public:
  // An inactive app; it is not the process-wide handler (see New).
  explicit Instance(const ::norrix::core::app::log::Config& config, Outputs outputs = {});

  // Makes an inactive app and registers it as the process-wide log handler.
  static std::shared_ptr<Instance> New(const ::norrix::core::app::log::Config& config,
                                       Outputs outputs = {});

  // Builds the loggers; fails when a log file cannot be opened. Does nothing when already active.
  Error Start() override;
  // Logs "Logger closing" at Debug, then closes the loggers and drops records until the next
  // Start. Always succeeds.
  Error Close() override;
  features::TypeKey Type() const override { return features::TypeOf<Instance>(); }

  void Handle(std::shared_ptr<const ::norrix::log::Message> msg) override;
  // What the configuration lets through: general messages at or above the configured severity
  // when there is an error log, access messages when there is an access log.
  bool Writes(::norrix::log::Severity s) const override;
  bool WritesAccess() const override;

 private:
  Result<std::shared_ptr<::norrix::log::AsyncLogger>> MakeLogger(
      ::norrix::core::app::log::LogType type, const std::string& path) const;

  mutable std::shared_mutex mu_;
  const ::norrix::core::app::log::Config config_;
  const Outputs outputs_;
  std::shared_ptr<::norrix::log::AsyncLogger> access_logger_;
  std::shared_ptr<::norrix::log::AsyncLogger> error_logger_;
  bool active_ = false;
};

// Registers the creator for norrix.core.app.log.Config.
void Register();

}  // namespace norrix::app::log
