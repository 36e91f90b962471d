/*
 * Routes log records to an access logger and an error logger built from the configuration. Start
 * builds them and Close moves them out, both under the exclusive lock, while Handle takes the
 * shared lock, so records are handled in parallel but not during a swap. Writes and WritesAccess
 * read only the constant configuration and need no lock.
 */
#include "core/app/log/log.h"

#include <mutex>
#include <utility>

#include "core/common/common.h"
#include "core/common/registry.h"

namespace norrix::app::log {
namespace {

using ::norrix::core::app::log::Config;
using ::norrix::core::app::log::LogType;
namespace nlog = ::norrix::log;

}  // namespace

Instance::Instance(const Config& config, Outputs outputs)
    : config_(config), outputs_(std::move(outputs)) {}

std::shared_ptr<Instance> Instance::New(const Config& config, Outputs outputs) {
  auto inst = std::make_shared<Instance>(config, std::move(outputs));
  // Registration needs a shared_ptr to the app, which the constructor cannot supply.
  nlog::RegisterHandler(inst);
  return inst;
}

// A null pointer inside a successful result means that the type has no logger; Start stores it as
// it is and Handle checks for it. Only a failing file opener gives an error.
Result<std::shared_ptr<nlog::AsyncLogger>> Instance::MakeLogger(LogType type,
                                                                const std::string& path) const {
  switch (type) {
    case ::norrix::core::app::log::Console:
      return nlog::NewLogger(outputs_.console(), outputs_.tick);
    case ::norrix::core::app::log::File: {
      Result<nlog::WriterCreator> creator = outputs_.file(path);
      if (!creator) return std::unexpected(creator.error());
      return nlog::NewLogger(std::move(*creator), outputs_.tick);
    }
    default:
      // None, Event and values this build does not know: no logger.
      return std::shared_ptr<nlog::AsyncLogger>();
  }
}

Error Instance::Start() {
  {
    std::unique_lock lock(mu_);
    if (active_) return {};
    active_ = true;
    auto access = MakeLogger(config_.access_log_type(), config_.access_log_path());
    if (!access) {
      return newError("failed to initialize access logger").AtWarning().Base(access.error());
    }
    access_logger_ = std::move(*access);
    auto error = MakeLogger(config_.error_log_type(), config_.error_log_path());
    if (!error) {
      return newError("failed to initialize error logger").AtWarning().Base(error.error());
    }
    error_logger_ = std::move(*error);
  }
  // Outside the lock: this record comes back through Handle.
  errors::WriteToLog(newError("Logger started").AtDebug());
  return {};
}

Error Instance::Close() {
  // Still active here, so this is written when the level is Debug.
  errors::WriteToLog(newError("Logger closing").AtDebug());
  std::shared_ptr<nlog::AsyncLogger> access, error;
  {
    // Getting the exclusive lock means that earlier Handle calls are done with the loggers; later
    // ones find active_ false.
    std::unique_lock lock(mu_);
    if (!active_) return {};
    active_ = false;
    access = std::move(access_logger_);
    error = std::move(error_logger_);
  }
  // Each waits until what it had queued is written: outside the lock, which every record takes.
  if (access) access->Close();
  if (error) error->Close();
  return {};
}

void Instance::Handle(std::shared_ptr<const nlog::Message> msg) {
  std::shared_lock lock(mu_);
  if (!active_ || !msg) return;
  if (const auto* general = dynamic_cast<const nlog::GeneralMessage*>(msg.get())) {
    // A larger number is a more detailed severity: at Warning, kError and kWarning pass while
    // kInfo and kDebug are dropped. general points into msg, so it is read before msg is moved.
    if (error_logger_ && static_cast<int32_t>(general->severity()) <=
                             static_cast<int32_t>(config_.error_log_level())) {
      error_logger_->Handle(std::move(msg));
    }
    return;
  }
  if (dynamic_cast<const nlog::AccessMessage*>(msg.get()) != nullptr) {
    if (access_logger_) access_logger_->Handle(std::move(msg));
  }
}

namespace {

// Whether the type makes a logger (None, Event and unknown values make none).
bool MakesLogger(LogType type) {
  // Has to name the same types as the switch in MakeLogger, or Writes would disagree with Handle.
  return type == ::norrix::core::app::log::Console || type == ::norrix::core::app::log::File;
}

}  // namespace

// Leaves out active_, so the answer is the same before Start and after Close.
bool Instance::Writes(nlog::Severity s) const {
  return MakesLogger(config_.error_log_type()) &&
         static_cast<int32_t>(s) <= static_cast<int32_t>(config_.error_log_level());
}

bool Instance::WritesAccess() const { return MakesLogger(config_.access_log_type()); }

void Register() {
  common::Must(common::RegisterConfig<Config>(
      [](const session::Context&, const Config& config) -> Result<std::shared_ptr<common::Object>> {
        return Instance::New(config);
      }));
}

}  // namespace norrix::app::log
