#pragma once
// Log records and the one process-wide log handler.
//
// Components hand records to Record(); the handler in the slot decides where they go. At start-up
// the slot holds an asynchronous logger over standard output; the log app replaces it.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/common/errors/errors.h"
#include "core/common/log/severity.h"

namespace norrix::log {

class Message {
 public:
  virtual ~Message() = default;
  virtual std::string String() const = 0;
};

// "[" severity name "] " content. The content is a text or an error whose text is built when the
// record is written, not when it is reported.
class GeneralMessage final : public Message {
 public:
  using Content = std::variant<std::monostate, std::string, errors::Error>;
  GeneralMessage(Severity severity, Content content)
      : severity_(severity), content_(std::move(content)) {}
  Severity severity() const { return severity_; }
  const Content& content() const { return content_; }
  std::string String() const override;

 private:
  Severity severity_;
  Content content_;
};

inline constexpr const char* kAccessAccepted = "accepted";
inline constexpr const char* kAccessRejected = "rejected";

// from " " status " " to " " reason; each part a text form (a missing part prints one space).
class AccessMessage final : public Message {
 public:
  using Value = std::variant<std::monostate, std::string, errors::Error>;
  AccessMessage(Value from, Value to, std::string status, Value reason)
      : from_(std::move(from)),
        to_(std::move(to)),
        status_(std::move(status)),
        reason_(std::move(reason)) {}
  std::string String() const override;
  const std::string& status() const { return status_; }

 private:
  Value from_;
  Value to_;
  std::string status_;
  Value reason_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Must not block.
  virtual void Handle(std::shared_ptr<const Message> msg) = 0;
  // Whether this handler may write general messages of severity `s` / access messages at all;
  // asked once, when it is registered. Everything, unless a handler says otherwise.
  virtual bool Writes(Severity s) const {
    (void)s;
    return true;
  }
  virtual bool WritesAccess() const { return true; }
};

// Hands the message to the process-wide handler.
void Record(std::shared_ptr<const Message> msg);
// Replaces the process-wide handler; a null handler is a fatal program error
// ("Log handler is nil"). Returns once no record reaches the previous handler any more.
void RegisterHandler(std::shared_ptr<Handler> handler);

// Convenience: a general message with a text.
void RecordText(Severity severity, std::string text);

// Whether the process-wide handler may write a general message of severity `s` / an access
// message: when not, a record of it would be dropped, so code on busy paths need not make it.
// Cheap (one atomic load).
bool Enabled(Severity s);
bool AccessEnabled();

}  // namespace norrix::log
