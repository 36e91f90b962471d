/*
 * Copies bytes to the output string while a state machine leaves out comments. Feed looks at one
 * byte at a time and keeps what it needs to remember in state_, so input may be split between
 * calls at any byte, even inside a string or between the two bytes that open a comment. A slash or
 * backslash is held back until the next byte shows what it belongs to. StripComments is the
 * one-call form for text that is already whole.
 */
#include "ext/encoding/json/reader.h"

namespace norrix::encoding::json {

void Reader::Feed(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case State::kContent:
        switch (c) {
          case '"':
            out_ += c;
            state_ = State::kDoubleQuoted;
            break;
          case '\'':
            out_ += c;
            state_ = State::kSingleQuoted;
            break;
          case '#':
            state_ = State::kLineComment;
            break;
          case '/':
            state_ = State::kSlash;
            break;
          case '\\':
            state_ = State::kEscape;
            break;
          default:
            out_ += c;
        }
        break;
      case State::kEscape:
        // The pair is written together and the second byte is not examined, so an escaped quote or
        // "#" outside strings opens nothing.
        out_ += '\\';
        out_ += c;
        state_ = State::kContent;
        break;
      case State::kDoubleQuoted:
      case State::kSingleQuoted: {
        bool dq = state_ == State::kDoubleQuoted;
        if (c == (dq ? '"' : '\'')) {
          out_ += c;
          state_ = State::kContent;
        } else if (c == '\\') {
          state_ = dq ? State::kDoubleQuotedEscape : State::kSingleQuotedEscape;
        } else {
          out_ += c;
        }
        break;
      }
      case State::kDoubleQuotedEscape:
      case State::kSingleQuotedEscape:
        out_ += '\\';
        out_ += c;
        // state_ still names the escape here, which tells which kind of string to return to.
        state_ = state_ == State::kDoubleQuotedEscape ? State::kDoubleQuoted : State::kSingleQuoted;
        break;
      case State::kLineComment:
        if (c == '\n') {
          out_ += c;
          state_ = State::kContent;
        }
        break;
      case State::kSlash:
        if (c == '*') {
          state_ = State::kBlockComment;
        } else if (c == '/') {
          state_ = State::kLineComment;
        } else {
          out_ += '/';
          out_ += c;
          state_ = State::kContent;
        }
        break;
      case State::kBlockComment:
        if (c == '\n') {
          out_ += c;
        } else if (c == '*') {
          state_ = State::kBlockCommentStar;
        }
        break;
      case State::kBlockCommentStar:
        if (c == '/') {
          state_ = State::kContent;
        } else if (c == '\n') {
          // The newline separates the star from any slash after it, so the comment goes on.
          out_ += c;
          state_ = State::kBlockComment;
        } else if (c != '*') {
          state_ = State::kBlockComment;
        }
        break;
    }
  }
}

std::string StripComments(std::string_view in) {
  std::string out;
  // The output cannot outgrow the input, since a held byte is written at most once.
  out.reserve(in.size());
  Reader(out).Feed(in);
  return out;
}

}  // namespace norrix::encoding::json
