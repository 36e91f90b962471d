// Boost.JSON's basic_parser checks the syntax and unescapes strings; a second, small walk over the
// text it accepted builds the tree with byte ranges (the parser reports no positions).
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include "ext/encoding/json/value.h"

namespace norrix::encoding::json {
namespace {

namespace bj = boost::json;

// Collects the unescaped keys and strings in document order.
struct StringCollector {
  // The parser reads these four limits from its handler type; the largest size_t means no length
  // is refused here.
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  std::vector<std::string> strings;
  // Pieces of the key or string being read, which the parser may deliver over several calls.
  std::string part;

  bool Part(bj::string_view s) {
    part.append(s.data(), s.size());
    return true;
  }
  // The closing call carries the last piece, so it is appended before the whole is stored. The
  // clear is needed because a moved-from string has unspecified content.
  bool Done(bj::string_view s) {
    part.append(s.data(), s.size());
    strings.push_back(std::move(part));
    part.clear();
    return true;
  }

  // Returning true lets the parse go on. Numbers, literals and nesting need no record here, since
  // TreeBuilder takes them from the text.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(size_t, bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) { return Part(s); }
  bool on_key(bj::string_view s, size_t, bj::error_code&) { return Done(s); }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) { return Part(s); }
  bool on_string(bj::string_view s, size_t, bj::error_code&) { return Done(s); }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Walks text that the parser accepted; nesting is bounded by kMaxDepth.
class TreeBuilder {
 public:
  // Keeps only a view and a reference, so both arguments must outlive the builder; the strings are
  // moved out as it goes.
  TreeBuilder(std::string_view text, std::vector<std::string>& strings)
      : text_(text), strings_(strings) {}

  // Reads one value, leaving pos_ just past it, and calls itself for members and items. Most reads
  // of text_ have no bounds check: they rely on the syntax having been accepted beforehand.
  void Build(Value& v) {
    SkipSpace();
    v.begin = pos_;
    switch (text_[pos_]) {
      case '{':
        v.kind = Kind::kObject;
        ++pos_;
        SkipSpace();
        while (text_[pos_] != '}') {
          // The reference stays valid during the nested Build, which adds only to the lists of
          // m.value.
          Member& m = v.members.emplace_back();
          SkipString();
          m.key = NextString();
          SkipSpace();
          ++pos_;  // ':'
          Build(m.value);
          SkipSpace();
          if (text_[pos_] == ',') {
            ++pos_;
            SkipSpace();
          }
        }
        ++pos_;
        break;
      case '[':
        v.kind = Kind::kArray;
        ++pos_;
        SkipSpace();
        while (text_[pos_] != ']') {
          Build(v.items.emplace_back());
          SkipSpace();
          if (text_[pos_] == ',') ++pos_;
          SkipSpace();
        }
        ++pos_;
        break;
      case '"':
        v.kind = Kind::kString;
        SkipString();
        v.text = NextString();
        break;
      case 't':
        v.kind = Kind::kBool;
        v.boolean = true;
        pos_ += 4;
        break;
      case 'f':
        v.kind = Kind::kBool;
        pos_ += 5;
        break;
      case 'n':
        pos_ += 4;
        break;
      default:
        v.kind = Kind::kNumber;
        // The bounds check matters when the number is the whole document, as in "-2147483648",
        // where nothing follows the last digit.
        while (pos_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
          ++pos_;
        }
        v.text = std::string(text_.substr(v.begin, pos_ - v.begin));
        break;
    }
    // The range covers the value exactly as written, with a string's quotes and any inner spacing.
    v.raw = text_.substr(v.begin, pos_ - v.begin);
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  void SkipString() {
    ++pos_;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }
  // Works only while strings are visited in the order the parser delivered them, each once: {"a":
  // "b"} gives "a", then "b". So every SkipString over a key or value needs one NextString.
  std::string NextString() { return std::move(strings_[next_string_++]); }

  std::string_view text_;
  std::vector<std::string>& strings_;
  size_t pos_ = 0;
  size_t next_string_ = 0;
};

}  // namespace

std::unique_ptr<const Document> Parse(std::string text, Decoder& d, std::string* failed_text) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::basic_parser<StringCollector> parser(options);
  bj::error_code ec;
  // The false says that no more input follows, so a text that breaks off is an error rather than a
  // pause.
  size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // The parser stops at the offending byte; a text that ends too early has none.
    size_t offset = consumed < text.size() ? consumed : Decoder::kNoOffset;
    d.Fail(newError(ec.message()), offset);
    if (failed_text != nullptr) *failed_text = std::move(text);
    return nullptr;
  }
  // The document takes over the text before the tree is built, so the ranges refer to its own
  // string. Moving a short string afterwards could relocate its bytes and leave them dangling.
  std::unique_ptr<Document> doc(new Document(std::move(text)));
  TreeBuilder(doc->text(), parser.handler().strings).Build(doc->root_);
  return doc;
}

}  // namespace norrix::encoding::json
