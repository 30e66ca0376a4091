#pragma once

// Helpers every page handler uses to read its form and answer.

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::ui {

using Request = httplib::Request;
using Response = httplib::Response;

// field returns a form field as sent (multipart part or URL-encoded/query value), or nothing
// when the request has no such field.
std::optional<std::string> field(const Request& req, const std::string& name);

// field_or returns the field, or `fallback` when it is missing.
std::string field_or(const Request& req, const std::string& name, std::string_view fallback = "");

// fields returns every value of a repeated field, in the order sent.
std::vector<std::string> fields(const Request& req, const std::string& name);

// checkbox is true exactly when the field's value is "on".
bool checkbox(const Request& req, const std::string& name);

// query returns a parameter of the URL's query string, or nothing.
std::optional<std::string> query(const Request& req, const std::string& name);

struct Upload {
  std::string filename;
  std::string content;
};

// upload returns the file of a file field when its part carries a non-empty file name.
std::optional<Upload> upload(const Request& req, const std::string& name);

// trim removes white space at both ends.
std::string trim(std::string_view text);

// whole_number reads a decimal whole number with an optional sign and surrounding white space.
// A value beyond the range of int is clamped to it, so the range checks downstream still refuse
// it. Throws Error{InvalidArgument} "{field_name} is not a whole number" for anything else; pages
// let that become the generic error response.
int whole_number(std::string_view field_name, std::string_view text);

// split_sans turns a SAN text field into entries: commas count as line breaks, pieces are trimmed
// and empty ones dropped.
std::vector<std::string> split_sans(std::string_view text);

// as_text views encoded bytes (PEM) as text for a page.
inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// percent_encode_segment encodes text for use as one path segment.
std::string percent_encode_segment(std::string_view text);

// url_for returns the path of the route named `endpoint`, with `args` filling its parameters
// in order (percent-encoded). Throws std::out_of_range for an unknown endpoint.
std::string url_for(std::string_view endpoint, const std::vector<std::string>& args = {});

// redirect answers 302 Found to the route named `endpoint`.
void redirect(Response& res, std::string_view endpoint, const std::vector<std::string>& args = {});

// path_name returns the `<name>` path parameter.
std::string path_name(const Request& req);

// path_id returns the `<int:endpoint_id>` path parameter, or nothing when it does not fit a
// 64-bit integer (the caller answers 404).
std::optional<std::int64_t> path_id(const Request& req);

// not_found answers the standard 404 page.
void not_found(Response& res);

}  // namespace quillmark::ui
