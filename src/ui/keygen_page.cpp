// Key generation page: a new private key of a chosen kind, its public key and, on request, a
// self-signed certificate for lab use. Nothing is stored; the answer page is the only copy.

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "crypto/selfsigned.h"
#include "error.h"
#include "ui/page.h"
#include "ui/pages.h"

namespace quillmark::ui {
namespace {

std::string as_text(const crypto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// whole_number reads a decimal whole number with optional sign and surrounding white space.
// A value beyond the range of int is clamped to it, so the size and day checks downstream still
// refuse it. Throws Error{InvalidArgument} for anything else; the page lets that become the
// generic error response.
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
    magnitude = std::min<long long>(magnitude * 10 + (c - '0'), 1LL + INT_MAX);
  }
  const long long signed_value = negative ? -magnitude : magnitude;
  return static_cast<int>(std::clamp<long long>(signed_value, INT_MIN, INT_MAX));
}

// split_sans turns the SAN text into entries: commas count as line breaks, pieces are trimmed
// and empty ones dropped.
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

// self_signed_request reads the "ss_" fields. Throws Error{InvalidArgument} when "ss_days" is not
// a whole number.
crypto::SelfSignedRequest self_signed_request(const Request& req) {
  crypto::SelfSignedRequest request;
  std::string cn = field_or(req, "ss_cn");
  if (cn.empty()) cn = "localhost";
  const std::vector<std::pair<std::string, std::string>> subject_fields = {
      {"CN", trim(cn)},
      {"O", trim(field_or(req, "ss_o"))},
      {"OU", trim(field_or(req, "ss_ou"))},
      {"C", trim(field_or(req, "ss_c"))},
  };
  for (auto [key, value] : subject_fields) {
    if (value.empty()) continue;
    if (key == "C") {
      std::transform(value.begin(), value.end(), value.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    request.subject[key] = value;
  }
  request.sans = split_sans(field_or(req, "ss_sans"));
  const std::string days = field_or(req, "ss_days");
  request.days_valid = whole_number("ss_days", days.empty() ? "365" : days);
  request.is_ca = checkbox(req, "ss_ca");
  // Both usages always, also for a CA certificate: lab servers and clients accept it either way.
  request.ekus = {"serverAuth", "clientAuth"};
  return request;
}

void set_optional(ctemplate::TemplateDictionary& dict, std::string_view key, const std::optional<std::string>& value) {
  set_text(dict, key, value.value_or("\xE2\x80\x94"));  // an em dash for "none"
}

}  // namespace

void keygen_form(const Request&, Response& res) {
  Page page("keygen.html", "Generate a key", "keygen");
  send_page(res, page);
}

void keygen_submit(const Request& req, Response& res) {
  Page page("keygen.html", "Generate a key", "keygen");

  const std::string kind = field_or(req, "kind", "rsa");
  const std::string bits_text = field_or(req, "bits");
  const int bits = whole_number("bits", bits_text.empty() ? "2048" : bits_text);
  std::string curve = field_or(req, "curve");
  if (curve.empty()) curve = "P-256";
  const std::string passphrase = field_or(req, "passphrase");

  const ossl::PrivateKey key = crypto::generate(kind, {.bits = bits, .curve = curve});
  const std::string private_pem = as_text(crypto::to_pem(*key, {.passphrase = passphrase}));
  const std::string public_pem = as_text(crypto::public_to_pem(*key));
  const crypto::KeyInfo info = crypto::describe(*key);

  std::optional<std::string> selfsigned_pem;
  if (checkbox(req, "selfsigned")) {
    const crypto::SelfSignedRequest request = self_signed_request(req);
    try {
      const ossl::Cert cert = crypto::generate_self_signed(*key, request);
      selfsigned_pem = as_text(crypto::cert_to_pem(*cert));
    } catch (const std::exception& e) {
      page.error("Self-signed cert build failed: " + std::string(e.what()));
      send_page(res, page);
      return;
    }
  }

  auto* result = page.dict().AddSectionDictionary("RESULT");
  set_text(*result, "private_pem", private_pem);
  set_text(*result, "public_pem", public_pem);
  if (selfsigned_pem) {
    set_text(*result->AddSectionDictionary("SELFSIGNED"), "selfsigned_pem", *selfsigned_pem);
  }
  set_text(*result, "kind", info.kind);
  set_optional(*result, "bits", info.bits ? std::optional(std::to_string(*info.bits)) : std::nullopt);
  set_optional(*result, "curve", info.curve);
  result->ShowSection(passphrase.empty() ? "PLAIN" : "ENCRYPTED");
  send_page(res, page);
}

}  // namespace quillmark::ui
