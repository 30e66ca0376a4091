/*
 * Request and response helpers for the page handlers. Form values are looked up in the request's
 * uploaded parts first and its parameters second. Free text is parsed into trimmed strings, a
 * clamped int or a list of SAN entries. Links are built from the route table with each argument
 * percent-encoded.
 */
#include "ui/form.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <stdexcept>

#include "error.h"
#include "ui/page.h"
#include "ui/routes.h"

namespace quillmark::ui {

// An uploaded part shadows a parameter of the same name, and its content is returned, not its
// filename.
std::optional<std::string> field(const Request& req, const std::string& name) {
  if (auto it = req.files.find(name); it != req.files.end()) return it->second.content;
  if (auto it = req.params.find(name); it != req.params.end()) return it->second;
  return std::nullopt;
}

std::string field_or(const Request& req, const std::string& name, std::string_view fallback) {
  auto value = field(req, name);
  return value ? *value : std::string(fallback);
}

// Every uploaded value comes before every parameter value, whatever order the browser sent them
// in.
std::vector<std::string> fields(const Request& req, const std::string& name) {
  std::vector<std::string> out;
  auto [fb, fe] = req.files.equal_range(name);
  for (auto it = fb; it != fe; ++it) out.push_back(it->second.content);
  auto [pb, pe] = req.params.equal_range(name);
  for (auto it = pb; it != pe; ++it) out.push_back(it->second);
  return out;
}

// Only the exact value "on" counts as checked: "On", "1" or an absent field is false.
bool checkbox(const Request& req, const std::string& name) {
  auto value = field(req, name);
  return value && *value == "on";
}

// Reads parameters only, so an uploaded part of the same name is never returned.
std::optional<std::string> query(const Request& req, const std::string& name) {
  if (auto it = req.params.find(name); it != req.params.end()) return it->second;
  return std::nullopt;
}

// A file input left blank arrives with an empty filename and is reported as no upload.
std::optional<Upload> upload(const Request& req, const std::string& name) {
  auto it = req.files.find(name);
  if (it == req.files.end() || it->second.filename.empty()) return std::nullopt;
  return Upload{it->second.filename, it->second.content};
}

std::string trim(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

// Accepts an optional sign followed by at least one digit and nothing else after trimming. "", "+"
// and "1 2" all throw. Out-of-range values saturate instead of throwing: "99999999999" gives
// INT_MAX and "-2147483648" gives INT_MIN exactly.
int whole_number(std::string_view field_name, std::string_view text) {
  const std::string value = trim(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) negative = value[pos++] == '-';
  if (pos == value.size()) {
    throw Error(ErrorKind::InvalidArgument, std::string(field_name) + " is not a whole number");
  }
  long long magnitude = 0;
  for (; pos < value.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(value[pos]);
    if (!std::isdigit(c)) {
      throw Error(ErrorKind::InvalidArgument, std::string(field_name) + " is not a whole number");
    }
    // The cap of INT_MAX + 1 stops the long long from overflowing on long digit runs. It is one
    // above INT_MAX so that the negative limit is still reachable.
    magnitude = std::min<long long>(magnitude * 10 + (c - '0'), 1LL + INT_MAX);
  }
  const long long signed_value = negative ? -magnitude : magnitude;
  return static_cast<int>(std::clamp<long long>(signed_value, INT_MIN, INT_MAX));
}

// Commas, CR and LF all separate entries, and empty pieces are dropped. For example, "a.example,
// b.example\r\n\r\n" gives two entries, while spaces inside an entry are kept.
std::vector<std::string> split_sans(std::string_view text) {
  std::vector<std::string> entries;
  std::string piece;
  auto flush = [&] {
    std::string entry = trim(piece);
    if (!entry.empty()) entries.push_back(std::move(entry));
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == '\n' || c == '\r') {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return entries;
}

// Only letters, digits and "-_.~" pass through; everything else, including "/" and space, becomes
// %XX with uppercase hex, so "a/b" gives "a%2Fb".
std::string percent_encode_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Uses the first route whose endpoint matches and fills each <...> placeholder with the next
// argument. Surplus arguments are ignored, and too few throw.
std::string url_for(std::string_view endpoint, const std::vector<std::string>& args) {
  for (const auto& route : detail::routes()) {
    if (endpoint != route.endpoint) continue;
    std::string_view path = route.path;
    std::string out;
    std::size_t next_arg = 0;
    while (!path.empty()) {
      auto open = path.find('<');
      if (open == std::string_view::npos) {
        out += path;
        break;
      }
      out += path.substr(0, open);
      auto close = path.find('>', open);
      if (next_arg >= args.size()) throw std::out_of_range("missing route argument");
      out += percent_encode_segment(args[next_arg++]);
      path = path.substr(close + 1);
    }
    return out;
  }
  throw std::out_of_range("unknown endpoint " + std::string(endpoint));
}

void redirect(Response& res, std::string_view endpoint, const std::vector<std::string>& args) {
  res.set_redirect(url_for(endpoint, args), 302);
}

std::string path_name(const Request& req) { return req.matches.size() > 1 ? req.matches[1].str() : ""; }

// The whole first capture must parse as a decimal number, so "12a" or a missing capture gives
// nothing.
std::optional<std::int64_t> path_id(const Request& req) {
  if (req.matches.size() < 2) return std::nullopt;
  const std::string digits = req.matches[1].str();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void not_found(Response& res) {
  res.status = 404;
  res.set_content(error_page_html(404), "text/html; charset=utf-8");
}

}  // namespace quillmark::ui
