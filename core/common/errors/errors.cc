/*
 * Builds, prints and classifies errors, each a shared node that may link to its cause. The kind of
 * a node decides how it prints, whether Inner reveals its cause and whether it offers a severity.
 * Cause follows the links directly, so it also passes through kinds for which Inner returns none.
 * Adjusting calls write into the node and show through each handle to it, so they belong before an
 * error is shared; logging with a session ID works on a copy instead.
 */
#include "core/common/errors/errors.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/common/log/log.h"

namespace norrix::errors {
namespace internal {

// Only kNative offers a severity. kPathOp and kSyscall hold a cause that String and Cause can
// reach but Inner doesn't return.
enum class Kind { kNative, kForeign, kPathOp, kSyscall, kWrapper };

// The kind tells which fields carry meaning; the others keep their defaults. A new kind needs its
// own branch in String, or it prints as a native error.
struct Node {
  Kind kind = Kind::kNative;
  std::string_view path;  // component directory; points at static storage
  std::vector<std::string> prefix;
  std::vector<Error::Value> message;
  // An owning link, so the chain must never lead back to its own start: Cause would loop and the
  // nodes would never be freed.
  Error inner;
  log::Severity severity = log::Severity::kInfo;
  // Foreign errors.
  std::string text;
  std::error_code code;
  // Platform file/system-call errors: op (or call name) and path.
  std::string op;
  std::string file;
  // Wrappers: the tag of their kind.
  const void* wrapper_kind = nullptr;
};

}  // namespace internal

using internal::Kind;
using internal::Node;

Error Error::FromValues(std::vector<Value> values) {
  auto n = std::make_shared<Node>();
  n->message = std::move(values);
  return Error(std::move(n));
}

Error Error::Foreign(std::string text, std::error_code code) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kForeign;
  n->text = std::move(text);
  n->code = code;
  return Error(std::move(n));
}

Error Error::PathOp(std::string op, std::string path, Error underlying) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kPathOp;
  n->op = std::move(op);
  n->file = std::move(path);
  n->inner = std::move(underlying);
  return Error(std::move(n));
}

Error Error::Syscall(std::string name, Error underlying) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kSyscall;
  n->op = std::move(name);
  n->inner = std::move(underlying);
  return Error(std::move(n));
}

Error Error::Wrap(const void* kind, Error inner) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kWrapper;
  n->wrapper_kind = kind;
  n->inner = std::move(inner);
  return Error(std::move(n));
}

const void* Error::WrapperKind() const {
  return node_ && node_->kind == Kind::kWrapper ? node_->wrapper_kind : nullptr;
}

Error FromCode(std::error_code ec) { return Error::Foreign(ec.message(), ec); }

Error& Error::WithPathObj(std::string_view component_dir) {
  assert(node_);
  node_->path = component_dir;
  return *this;
}

// A second call replaces the earlier cause.
Error& Error::Base(Error cause) {
  assert(node_);
  node_->inner = std::move(cause);
  return *this;
}

Error& Error::At(log::Severity s) {
  assert(node_);
  node_->severity = s;
  return *this;
}

Error Error::Inner() const {
  if (!node_ || (node_->kind != Kind::kNative && node_->kind != Kind::kWrapper)) return {};
  return node_->inner;
}

bool Error::OffersSeverity() const { return node_ && node_->kind == Kind::kNative; }

log::Severity Error::Severity() const {
  if (!OffersSeverity()) return log::Severity::kInfo;
  // This recurses down the chain through WrappingSeverity and stops at the first cause that offers
  // no severity.
  return WrappingSeverity(node_->severity, node_->inner);
}

std::error_code Error::Code() const { return node_ ? node_->code : std::error_code(); }

std::string_view Error::Path() const { return node_ ? node_->path : std::string_view(); }

Error Error::WithPrefix(std::string prefix) const {
  // The copy is shallow: the cause and any errors among the message values remain the same shared
  // nodes.
  assert(node_);
  auto n = std::make_shared<Node>(*node_);
  n->prefix.push_back(std::move(prefix));
  return Error(std::move(n));
}

std::string Error::String() const {
  if (!node_) return "";
  const Node& n = *node_;
  std::string out;
  switch (n.kind) {
    case Kind::kForeign:
      return n.text;
    case Kind::kPathOp:
      out = n.op + " " + n.file;
      if (n.inner) out += ": " + n.inner.String();
      return out;
    case Kind::kSyscall:
      out = n.op;
      if (n.inner) out += ": " + n.inner.String();
      return out;
    case Kind::kWrapper:
      return n.inner.String();
    case Kind::kNative:
      break;
  }
  // Prefixes print in the order they were added and stand before the path, as in "[7]
  // norrix/core/common/retry: text".
  for (const auto& p : n.prefix) {
    out += '[';
    out += p;
    out += "] ";
  }
  if (!n.path.empty()) {
    out += kProjectRoot;
    out += '/';
    out += n.path;
    out += ": ";
  }
  // Values are joined without separators, so callers put spaces into their texts.
  for (const auto& v : n.message) {
    if (std::holds_alternative<std::monostate>(v)) {
      out += serial::kMissing;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      out += *s;
    } else {
      const Error& e = std::get<Error>(v);
      out += e ? e.String() : std::string(serial::kMissing);
    }
  }
  if (n.inner) {
    out += " > ";
    out += n.inner.String();
  }
  return out;
}

Error Cause(const Error& err) {
  Error cur = err;
  while (cur) {
    // The reference stays valid when cur moves on, because err keeps the whole chain alive.
    const Node& n = *cur.node_;
    if (!n.inner) break;
    cur = n.inner;
  }
  return cur;
}

log::Severity GetSeverity(const Error& err) {
  return err.OffersSeverity() ? err.Severity() : log::Severity::kInfo;
}

log::Severity WrappingSeverity(log::Severity own, const Error& inner) {
  if (!inner.OffersSeverity()) return own;
  const log::Severity is = inner.Severity();
  // The smaller number is the graver severity: own Warning with inner Error gives Error.
  return static_cast<int>(is) < static_cast<int>(own) ? is : own;
}

void WriteToLog(const Error& err, uint32_t session_id) {
  if (!err) return;
  if (!log::Enabled(GetSeverity(err))) return;  // nobody would write it
  // Session ID 0 means no session, and then the shared node itself is logged without a copy.
  Error logged = session_id != 0 ? err.WithPrefix(std::to_string(session_id)) : err;
  // std::move is only a cast here. The handle is emptied when the message is constructed, after
  // GetSeverity has already read it.
  log::Record(std::make_shared<log::GeneralMessage>(GetSeverity(logged), std::move(logged)));
}

}  // namespace norrix::errors
