/*
 * Builds the HTTP header settings for requests and responses. Each Build writes a default set of
 * headers first, then the values from the document, and calls ReplaceHeaders last, which swaps the
 * whole default set when the document names any header. HTTPAuthenticator joins the two results
 * into one message. A null header value passes Decode and is refused only in Build.
 */
#include "ext/tools/conf/headers.h"

namespace norrix::tools::conf {
namespace {

namespace http = headers::http;

// The values stay separate entries of one header; they are not joined into one text.
void AddHeader(google::protobuf::RepeatedPtrField<http::Header>& out, std::string name,
               std::initializer_list<const char*> values) {
  http::Header* h = out.Add();
  h->set_name(std::move(name));
  for (const char* v : values) h->add_value(v);
}

// Rebuilds `out` from the document's headers when it names any; the defaults stay otherwise.
Error ReplaceHeaders(const HTTPHeaders& in, google::protobuf::RepeatedPtrField<http::Header>& out) {
  // Replacement is all or nothing: a document that names only "Host" also loses the default
  // User-Agent, Connection and the rest.
  if (in.headers.empty()) return {};
  out.Clear();
  // The map is sorted, so headers come out in name order and not in document order.
  for (const auto& [name, values] : in.headers) {
    // At this point `out` is already cleared and perhaps partly filled. Both callers return the
    // error and drop their message, so the half-done list is not seen.
    if (!values) return newError("empty HTTP header value: ", name);
    http::Header* h = out.Add();
    h->set_name(name);
    for (const auto& v : values->items) h->add_value(v);
  }
  return {};
}

}  // namespace

bool HTTPHeaders::Decode(const json::Value& v, json::Decoder& d) {
  if (!json::ExpectObject(v, d)) return false;
  headers.clear();
  for (const auto& m : v.members) {
    auto& slot = headers[m.key];  // a repeated name: the last one wins
    // Without the reset, a name written first with a value and then with null would keep the old
    // value, and Build would not reject it.
    slot.reset();
    if (!m.value.IsNull() && !json::Decode(m.value, slot.emplace(), d)) return false;
  }
  return true;
}

bool HTTPAuthenticatorRequest::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "version", version, d) &&
         json::Field(v, "method", method, d) && json::Field(v, "path", path, d) &&
         json::Field(v, "headers", headers, d);
}

Result<http::RequestConfig> HTTPAuthenticatorRequest::Build() const {
  http::RequestConfig config;
  // Stands in when the document gives no path; it is cleared below before the document's own paths
  // are added.
  config.add_uri("/");
  AddHeader(*config.mutable_header(), "Host", {"www.bing.com", "www.wikipedia.org"});
  AddHeader(*config.mutable_header(), "User-Agent",
            {"Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/53.0.2785.143 Safari/537.36",
             "Mozilla/5.0 (iPhone; CPU iPhone OS 10_0_2 like Mac OS X) AppleWebKit/601.1 (KHTML, "
             "like Gecko) CriOS/53.0.2785.109 Mobile/14A456 Safari/601.1.46"});
  AddHeader(*config.mutable_header(), "Accept-Encoding", {"gzip, deflate"});
  AddHeader(*config.mutable_header(), "Connection", {"keep-alive"});
  AddHeader(*config.mutable_header(), "Pragma", {"no-cache"});
  if (!version.empty()) config.mutable_version()->set_value(version);
  if (!method.empty()) config.mutable_method()->set_value(method);
  // An empty list counts as no path, so the request keeps "/" and has at least one URI.
  if (path && path->Len() > 0) {
    config.clear_uri();
    for (const auto& p : path->items) config.add_uri(p);
  }
  // Has to follow the AddHeader calls, since it clears what they wrote; run earlier, it would
  // leave the defaults mixed with the document's headers.
  if (Error e = ReplaceHeaders(headers, *config.mutable_header())) return std::unexpected(e);
  return config;
}

bool HTTPAuthenticatorResponse::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "version", version, d) &&
         json::Field(v, "status", status, d) && json::Field(v, "reason", reason, d) &&
         json::Field(v, "headers", headers, d);
}

Result<http::ResponseConfig> HTTPAuthenticatorResponse::Build() const {
  http::ResponseConfig config;
  AddHeader(*config.mutable_header(), "Content-Type", {"application/octet-stream", "video/mpeg"});
  AddHeader(*config.mutable_header(), "Transfer-Encoding", {"chunked"});
  AddHeader(*config.mutable_header(), "Connection", {"keep-alive"});
  AddHeader(*config.mutable_header(), "Pragma", {"no-cache"});
  AddHeader(*config.mutable_header(), "Cache-Control", {"private", "no-cache"});
  if (!version.empty()) config.mutable_version()->set_value(version);
  // One of the two is enough to write a status, and the other is filled in: a reason of "Fine"
  // alone gives code "200" with "Fine". With neither, the field stays unset.
  if (!status.empty() || !reason.empty()) {
    http::Status* s = config.mutable_status();
    s->set_code(status.empty() ? "200" : status);
    s->set_reason(reason.empty() ? "OK" : reason);
  }
  if (Error e = ReplaceHeaders(headers, *config.mutable_header())) return std::unexpected(e);
  return config;
}

bool HTTPAuthenticator::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "request", request_, d) &&
         json::Field(v, "response", response_, d);
}

Result<MessagePtr> HTTPAuthenticator::Build() const {
  auto config = std::make_unique<http::Config>();
  // Errors from either half are passed on unchanged, and the request is built first, so its error
  // is the one reported when both are bad.
  auto request = request_.Build();
  if (!request) return std::unexpected(request.error());
  *config->mutable_request() = std::move(*request);
  auto response = response_.Build();
  if (!response) return std::unexpected(response.error());
  *config->mutable_response() = std::move(*response);
  return config;
}

}  // namespace norrix::tools::conf
