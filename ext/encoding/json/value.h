#pragma once
// A JSON document as a tree that keeps what configuration errors need: the byte range of every
// value in the document and the raw text of numbers (so integer rules see "80.0" or "1e2" as
// written, and large numbers lose nothing).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::encoding::json {

inline constexpr errors::Component newError{"ext/encoding/json"};

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

struct Member;

struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;
  // A string's content (unescaped), or a number's text exactly as written.
  std::string text;
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members, in document order, duplicates kept
  // The value's bytes in the document: [begin, begin + raw.size()).
  size_t begin = 0;
  std::string_view raw;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsObject() const { return kind == Kind::kObject; }

  // The object member for `key`, or nullptr: a member spelled exactly so wins over one that
  // matches without regard to ASCII letter case, and among equals the last one wins. Members
  // whose value is null count as absent. Not an object: nullptr.
  const Value* Find(std::string_view key) const;
  // The member spelled exactly `key` (letter case counts), null included; nullptr when absent.
  const Value* FindExact(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// Records the first failure of a read or decoding, with the byte offset of the value (or byte)
// it concerns when there is one.
class Decoder {
 public:
  static constexpr size_t kNoOffset = static_cast<size_t>(-1);

  // Records `e` unless a failure is already recorded; returns false for `return d.Fail(...)`.
  bool Fail(Error e, size_t offset = kNoOffset);
  bool Fail(const Value& at, Error e) { return Fail(std::move(e), at.begin); }

  bool failed() const { return static_cast<bool>(error_); }
  const Error& error() const { return error_; }
  std::optional<size_t> offset() const {
    return offset_ == kNoOffset ? std::nullopt : std::optional<size_t>(offset_);
  }

 private:
  Error error_;
  size_t offset_ = kNoOffset;
};

// A parsed document: the text it was parsed from and the tree that points into it.
class Document {
 public:
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return root_; }
  std::string_view text() const { return text_; }

 private:
  explicit Document(std::string text) : text_(std::move(text)) {}
  friend std::unique_ptr<const Document> Parse(std::string text, Decoder& d,
                                               std::string* failed_text);

  const std::string text_;
  Value root_;
};

// Nesting deeper than this fails the parse (bounded stack and memory on hostile input).
inline constexpr size_t kMaxDepth = 64;

// Parses the first JSON value of `text`; whatever follows it is ignored. A syntax error is
// recorded in `d` with the offset of the offending byte (none when the text ends too early) and
// gives nullptr; the text then goes to `failed_text` when given, for placing the offset.
std::unique_ptr<const Document> Parse(std::string text, Decoder& d,
                                      std::string* failed_text = nullptr);

// The reader of configuration documents: drops a leading UTF-8 byte order mark, strips comments
// (reader.h) and parses the result. Offsets refer to the comment-free text, whose lines are those
// of the input. Takes any bytes: this is the entry point for fuzzing.
std::unique_ptr<const Document> ReadDocument(std::string_view bytes, Decoder& d,
                                             std::string* failed_text = nullptr);

// The fuzzing entry point: reads `size` bytes as a configuration document and touches the whole
// tree; true when the bytes are a document. Never crashes, whatever the bytes.
bool FuzzReadDocument(const uint8_t* data, size_t size);

// Line (from 1) and column (from 1, in bytes) of the byte at `offset`; none past the end.
struct Position {
  int line = 1;
  int column = 1;
};
std::optional<Position> FindPosition(std::string_view text, size_t offset);

}  // namespace norrix::encoding::json
