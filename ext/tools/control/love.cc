/*
 * Unpacks a text built into the program and prints it. GreetingLines decodes the base64, inflates
 * the gzip data into a fixed buffer and splits the result into lines, which LoveCommand joins
 * again and writes in one call. The input is a constant, so data that cannot be unpacked ends the
 * process through Broken instead of giving an error.
 */
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "core/common/common.h"
#include "ext/sysio/file.h"
#include "ext/tools/control/commands.h"

namespace norrix::tools::control {
namespace {

// The greeting, gzip-compressed and then base64-encoded.
constexpr std::string_view kGreeting =
    "H4sIAAAAAAACA+3UTQ7CIBCG4f2c4luz6C28gRcglsqkCoaildu7sjHhr4GkK2c5eZ/VEIDUiO+kdlTof1y0o6rKDb"
    "XCiArxt0fYjhN1vIsOudMSmiChxSVVxWVMQWVFxhT6mJTjyq+SivdkELRlp5dyAQ95mZXHxGZcwH7BKgO0vathC89a"
    "mhnBPjFZB6duMrC5YmWvYaxz/B6IPu/3pXEuBQAA";

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "lovemerrow: %s\n", what);
  std::abort();
}

}  // namespace

std::vector<std::string> GreetingLines() {
  // Four base64 characters make three bytes, so this is the decoded size with padding included.
  std::string gz(kGreeting.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(gz.data()),
                                reinterpret_cast<const unsigned char*>(kGreeting.data()),
                                static_cast<int>(kGreeting.size()));
  if (n < 0) Broken("bad base64");
  // EVP_DecodeBlock counts padding as zero bytes; they are dropped here.
  size_t size = static_cast<size_t>(n);
  // One byte goes for each "=" at the end: 12 decoded bytes with one "=" are really 11.
  for (size_t i = kGreeting.size(); i > 0 && kGreeting[i - 1] == '='; --i) --size;
  gz.resize(size);

  // One read into a 4096-byte buffer holds the whole text.
  char text[4096];
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) Broken("bad gzip");
  z.next_in = reinterpret_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(text);
  z.avail_out = sizeof text;
  const int rc = inflate(&z, Z_FINISH);
  const size_t got = sizeof text - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END && rc != Z_BUF_ERROR) Broken("bad gzip");

  std::vector<std::string> lines;
  std::string_view rest(text, got);
  // A final line break adds no empty line, but one in the middle is kept: "a\n\nb\n" gives "a", ""
  // and "b".
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The carriage return is dropped only as part of a line ending, not at the end of an
    // unfinished last line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return lines;
}

Error LoveCommand::Execute(const std::vector<std::string>&) {
  std::string out;
  for (const auto& line : GreetingLines()) out += line + "\n";
  return sysio::WriteAll(STDOUT_FILENO, out);
}

void RegisterLove() { common::Must(RegisterCommand(std::make_unique<LoveCommand>())); }

}  // namespace norrix::tools::control
