// CSR page: a certificate signing request from the operator's subject, SANs, EKUs and template
// name, signed with an uploaded key or a key generated for it. Also the target of the inspection
// page's renewal link, which pre-fills the subject and SAN fields.

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/csr.h"
#include "crypto/inspect.h"
#include "crypto/keys.h"
#include "error.h"
#include "ui/page.h"
#include "ui/pages.h"

namespace quillmark::ui {
namespace {

// The subject fields of the form, in the order the page shows them, with their subject keys.
struct SubjectField {
  std::string_view name;
  std::string_view key;
};
constexpr SubjectField SUBJECT_FIELDS[] = {
    {"cn", "CN"}, {"o", "O"}, {"ou", "OU"}, {"l", "L"}, {"st", "ST"}, {"c", "C"}, {"email", "E"},
};

// csr_request reads the request's contents from the form: subject, SANs, EKUs in the order sent,
// template name and digest.
crypto::CsrRequest csr_request(const Request& req) {
  crypto::CsrRequest request;
  for (const SubjectField& subject_field : SUBJECT_FIELDS) {
    std::string value = trim(field_or(req, std::string(subject_field.name)));
    if (value.empty()) continue;
    if (subject_field.key == "C") {
      std::transform(value.begin(), value.end(), value.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    request.subject[std::string(subject_field.key)] = value;
  }
  request.sans = split_sans(field_or(req, "sans"));
  request.ekus = fields(req, "ekus");
  request.template_name = trim(field_or(req, "template_name"));
  request.hash_alg = field_or(req, "hash_alg", "sha256");
  return request;
}

// generate_key makes the key for the request from "kind", "bits" and "curve". Throws the
// generator's Error{InvalidArgument} for an unsupported choice, and Error{InvalidArgument} when
// "bits" is not a whole number.
ossl::PrivateKey generate_key(const Request& req) {
  const std::string kind = field_or(req, "kind", "rsa");
  const std::string bits = field_or(req, "bits");
  std::string curve = field_or(req, "curve");
  if (curve.empty()) curve = "P-256";
  return crypto::generate(kind, {.bits = whole_number("bits", bits.empty() ? "2048" : bits), .curve = curve});
}

// add_list shows `items` as the list section `section`, or the section `{section}_NONE` when
// there are none.
void add_list(ctemplate::TemplateDictionary& dict, std::string_view section, const std::vector<std::string>& items) {
  const std::string name(section);
  if (items.empty()) {
    dict.ShowSection(name + "_NONE");
    return;
  }
  auto* list = dict.AddSectionDictionary(name + "_LIST");
  for (const std::string& item : items) set_text(*list->AddSectionDictionary(name), "item", item);
}

// add_form fills the form's EKU choices from the toolkit's table and, for the renewal link, the
// subject and SAN fields from the query parameters of `prefill` (none for a blank form).
void add_form(ctemplate::TemplateDictionary& dict, const Request* prefill) {
  for (const crypto::EkuName& eku : crypto::EKU_MAP) {
    auto* choice = dict.AddSectionDictionary("EKU_CHOICE");
    set_text(*choice, "name", eku.short_name);
    set_text(*choice, "oid", eku.oid);
  }
  if (prefill == nullptr) return;
  for (const SubjectField& subject_field : SUBJECT_FIELDS) {
    if (auto value = query(*prefill, std::string(subject_field.name))) {
      set_text(dict, std::string("value_") + std::string(subject_field.name), *value);
    }
  }
  if (auto sans = query(*prefill, "sans")) set_text(dict, "value_sans", *sans);
}

}  // namespace

void csr_form(const Request& req, Response& res) {
  Page page("csr.html", "Certificate signing request", "csr");
  add_form(page.dict(), &req);
  send_page(res, page);
}

void csr_submit(const Request& req, Response& res) {
  Page page("csr.html", "Certificate signing request", "csr");
  add_form(page.dict(), nullptr);

  const crypto::CsrRequest request = csr_request(req);

  // A key file chosen but empty counts as no key at all: one is generated.
  const std::optional<Upload> key_file = upload(req, "key_file");
  const bool key_supplied = key_file && !key_file->content.empty();
  ossl::PrivateKey key;
  if (key_supplied) {
    try {
      key = crypto::load_private_key(crypto::as_bytes(key_file->content), field_or(req, "key_passphrase"));
    } catch (const Error& e) {
      page.error("Could not load supplied private key: " + e.message());
      send_page(res, page);
      return;
    }
  } else {
    key = generate_key(req);
  }

  ossl::Req csr;
  try {
    csr = crypto::build_csr(*key, request);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::InvalidArgument) throw;
    page.error(e.message());
    send_page(res, page);
    return;
  }
  const std::string csr_pem = as_text(crypto::csr_to_pem(*csr));
  std::optional<std::string> key_pem;
  if (!key_supplied) {
    key_pem = as_text(crypto::to_pem(*key, {.passphrase = field_or(req, "out_key_passphrase")}));
  }
  const crypto::CsrFacts facts = crypto::inspect_csr(*csr);

  auto* result = page.dict().AddSectionDictionary("RESULT");
  set_text(*result, "csr_pem", csr_pem);
  if (key_pem) {
    auto* key_block = result->AddSectionDictionary("KEY_PEM");
    set_text(*key_block, "key_pem", *key_pem);
    key_block->ShowSection(field_or(req, "out_key_passphrase").empty() ? "KEY_PLAIN" : "KEY_ENCRYPTED");
  }
  set_text(*result, "subject", facts.subject);
  set_text(*result, "key_kind", facts.key_kind);
  set_text(*result, "sig_alg", facts.sig_alg);
  add_list(*result, "SAN", facts.sans);
  add_list(*result, "EKU", facts.ekus);
  result->ShowSection(facts.is_valid_signature ? "SIGNATURE_VALID" : "SIGNATURE_INVALID");
  send_page(res, page);
}

}  // namespace quillmark::ui
