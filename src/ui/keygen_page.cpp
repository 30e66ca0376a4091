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
