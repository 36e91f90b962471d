/*
 * Implements member lookup, first-failure recording and the path from raw bytes to a parsed
 * document. ReadDocument prepares the text and hands it to Parse, which reports trouble through
 * the Decoder. An offset recorded there can be turned into a line and column by FindPosition,
 * given the same comment-free text. FuzzReadDocument runs that path and then checks the lookup on
 * the finished tree.
 */
#include "ext/encoding/json/value.h"

#include <cstdlib>

#include "ext/encoding/json/reader.h"

namespace norrix::encoding::json {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// Walks backwards, so the first match met is the last in the document. An exact match returns at
// once, while a folded one is only remembered in case an exact one comes earlier. Nulls are
// skipped before names are compared: `{"a": 1, "a": null}` gives 1.
const Value* Value::Find(std::string_view key) const {
  const Value* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->value.IsNull()) continue;
    if (it->key == key) return &it->value;
    if (folded == nullptr && EqualFoldAscii(it->key, key)) folded = &it->value;
  }
  return folded;
}

const Value* Value::FindExact(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

bool Decoder::Fail(Error e, size_t offset) {
  // Later failures are dropped together with their offsets, so error and offset stay a pair.
  if (!error_) {
    error_ = std::move(e);
    offset_ = offset;
  }
  return false;
}

std::unique_ptr<const Document> ReadDocument(std::string_view bytes, Decoder& d,
                                             std::string* failed_text) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return Parse(StripComments(bytes), d, failed_text);
}

namespace {

// Looks every member up again by its own key, as decoding does.
size_t Walk(const Value& v) {
  size_t n = 1;
  for (const auto& item : v.items) n += Walk(item);
  for (const auto& m : v.members) {
    n += Walk(m.value);
    // Find may return another member with the same key, but a non-null member must yield
    // something; abort makes a breach visible to the fuzzer.
    if (v.Find(m.key) == nullptr && !m.value.IsNull()) std::abort();
  }
  return n;
}

}  // namespace

bool FuzzReadDocument(const uint8_t* data, size_t size) {
  Decoder d;
  auto doc = ReadDocument(std::string_view(reinterpret_cast<const char*>(data), size), d);
  if (!doc) return false;
  return Walk(doc->root()) > 0;
}

std::optional<Position> FindPosition(std::string_view text, size_t offset) {
  // An offset equal to the size is refused too, as no byte stands there.
  if (offset >= text.size()) return std::nullopt;
  Position p;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

}  // namespace norrix::encoding::json
