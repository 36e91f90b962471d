#pragma once
// Comment stripping for JSON configurations.
//
// Accepted comments, outside quoted strings: "#" and "//" to the end of the line, "/*" to "*/".
// Newlines inside comments are kept, so line numbers of the stripped text are those of the input.
// Nothing depends on the character encoding: bytes are handled one at a time.

#include <cstdint>
#include <string>
#include <string_view>

namespace norrix::encoding::json {

// Where the stripper stands between two bytes.
enum class State : uint8_t {
  kContent,             // outside strings and comments
  kEscape,              // a backslash was seen outside strings
  kDoubleQuoted,        // inside a double-quoted string
  kDoubleQuotedEscape,  // a backslash was seen inside a double-quoted string
  kSingleQuoted,        // inside a single-quoted string
  kSingleQuotedEscape,  // a backslash was seen inside a single-quoted string
  kLineComment,         // inside a comment that ends at the end of the line
  kSlash,               // a slash was seen outside strings
  kBlockComment,        // inside a comment that ends with "*/"
  kBlockCommentStar,    // inside a block comment, right after a star
};

// A byte-at-a-time comment filter; bytes it keeps are appended to the output string. A byte held
// back at the end of the input (a lone trailing slash or backslash) is dropped.
class Reader {
 public:
  explicit Reader(std::string& out) : out_(out) {}
  void Feed(std::string_view bytes);
  State state() const { return state_; }

 private:
  std::string& out_;
  State state_ = State::kContent;
};

// The comment-free text of `in`.
std::string StripComments(std::string_view in);

}  // namespace norrix::encoding::json
