#pragma once
// The `fetch` command: one HTTP(S) GET, the body on standard output. norrix runs it for
// configurations named by a URL and waits for it while starting, so the whole fetch is bounded in
// time and size; HTTPS peers are verified against the system's roots and the URL's host name.

#include <chrono>
#include <string>
#include <string_view>

#include "ext/tools/control/command.h"

namespace norrix::tools::control {

inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr size_t kMaxFetchSize = 64u << 20;

struct URL {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // without brackets
  std::string port;    // "80" or "443" when the URL names none
  std::string target;  // path and query, "/" at least
};

// Parses an absolute http or https URL: "invalid URL: " and the text, or "invalid scheme: " and
// the scheme.
Result<URL> ParseURL(std::string_view text);

// GETs `url` (asking the server to close the connection) and returns the body of a 200 response,
// following up to 10 redirects within the one `timeout`. Failures: "failed to dial to " and the
// URL (connecting, TLS, the request or the response header fail or time out; a redirect to a bad
// URL or too many redirects), "unexpected HTTP status code: " and the code, "failed to read HTTP
// response" (the body fails, times out or passes `limit`).
Result<std::string> FetchHTTP(std::string_view url, std::chrono::milliseconds timeout,
                              size_t limit);

class FetchCommand : public Command {
 public:
  std::string Name() const override { return "fetch"; }
  Description Describe() const override { return {"Fetch resources", {"norrixctl fetch <url>"}}; }
  Error Execute(const std::vector<std::string>& args) override;
};

void RegisterFetch();

}  // namespace norrix::tools::control
