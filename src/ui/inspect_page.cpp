// The inspection page: any certificate-related file is read as certificates, then as a signing
// request, then as a private key, and the first reading that works is described. Content the
// page cannot read always ends in a message on the page, never in an error response.

#include <openssl/objects.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/convert.h"
#include "crypto/csr.h"
#include "crypto/inspect.h"
#include "crypto/keys.h"
#include "crypto/pem.h"
#include "ui/page.h"
#include "ui/pages.h"

namespace quillmark::ui {
namespace {

using crypto::CertFacts;
using ctemplate::TemplateDictionary;

constexpr std::string_view kNoUpload = "Upload a cert / CSR / key file.";
constexpr std::string_view kUnreadable = "Could not parse file as a cert, CSR, or key: ";
constexpr std::string_view kBadAnchor = "Could not parse trust anchor: ";
constexpr std::string_view kPastedSource = "pasted text";
constexpr long long kExpiryWarningDays = 30;

struct ChainStatus {
  bool ok = false;
  std::string explanation;
  std::optional<CertFacts> anchor = {};
};

struct CertificateResult {
  std::vector<CertFacts> facts;
  std::vector<std::string> pems;  // one per certificate, for copying out of a bundle
  std::optional<ChainStatus> chain_status;
  std::string renew_url;
};

struct RequestResult {
  crypto::CsrFacts facts;
  std::string pem;
};

std::string text_of(const crypto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// OpensslText owns a buffer that OpenSSL allocated.
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using OpensslText = std::unique_ptr<unsigned char, OpensslFree>;

// entry_value returns a name attribute's value as UTF-8, or its stored bytes when it cannot be
// converted.
std::string entry_value(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  const int length = ASN1_STRING_to_UTF8(&out, value);
  if (length < 0) {
    ERR_clear_error();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  OpensslText owner(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

// form_encode encodes `text` as an HTML form submission does: UTF-8 bytes, a space as "+", and
// everything but ASCII letters, digits, "_", ".", "-" and "~" percent-encoded.
std::string form_encode(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    out += percent_encode_segment(text.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    out += '+';
    start = space + 1;
  }
}

// renewal_link returns the CSR page's address with the subject and the DNS, IP and e-mail names
// of `cert` as query parameters, the form of which that page fills from them. For an attribute
// that occurs more than once the last value counts. The "?" is present even with no parameter.
std::string renewal_link(const X509& cert) {
  std::map<int, std::string> subject;
  const X509_NAME* name = X509_get_subject_name(&cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    subject[OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))] =
        entry_value(X509_NAME_ENTRY_get_data(entry));
  }
  static constexpr std::pair<std::string_view, int> kParameters[] = {
      {"cn", NID_commonName},          {"o", NID_organizationName},
      {"ou", NID_organizationalUnitName}, {"l", NID_localityName},
      {"st", NID_stateOrProvinceName}, {"c", NID_countryName},
      {"email", NID_pkcs9_emailAddress},
  };
  std::vector<std::pair<std::string_view, std::string>> entries;
  for (const auto& [parameter, nid] : kParameters) {
    if (auto it = subject.find(nid); it != subject.end()) entries.emplace_back(parameter, it->second);
  }
  std::string sans;
  for (const std::string& san : crypto::san_texts(cert)) {
    if (!san.starts_with("DNS:") && !san.starts_with("IP:") && !san.starts_with("email:")) continue;
    if (!sans.empty()) sans += '\n';
    sans += san;
  }
  entries.emplace_back("sans", sans);

  std::string query;
  for (const auto& [parameter, value] : entries) {
    if (value.empty()) continue;
    if (!query.empty()) query += '&';
    query += std::string(parameter) + "=" + form_encode(value);
  }
  return url_for("csr_form") + "?" + query;
}

// check_chain checks the upload's first certificate against the first certificate of the anchor
// file, through the upload's other certificates. Nothing when the anchor file holds no
// certificate; a failed verdict naming the error when the anchor cannot be read or the walk fails.
std::optional<ChainStatus> check_chain(const crypto::CertList& certs, const Upload& anchor_file) {
  ossl::ClearErrorsOnReturn clean_queue;
  try {
    crypto::LoadedCerts anchors = crypto::load_certs(crypto::as_bytes(anchor_file.content));
    if (anchors.certs.empty()) return std::nullopt;
    const X509& anchor = *anchors.certs.front();
    const crypto::ChainVerdict verdict =
        crypto::verify_chain(*certs.front(), std::span(certs).subspan(1), anchor);
    return ChainStatus{.ok = verdict.ok, .explanation = verdict.explanation, .anchor = crypto::inspect_cert(anchor)};
  } catch (const std::exception& e) {
    return ChainStatus{.ok = false, .explanation = std::string(kBadAnchor) + e.what()};
  }
}

// read_certificates is the first attempt: the upload as a certificate file in any wrapper. A key
// the file also carries is not used. Nothing when no certificate can be read and described.
std::optional<CertificateResult> read_certificates(std::span<const std::uint8_t> data,
                                                   std::string_view passphrase,
                                                   const std::optional<Upload>& anchor_file) {
  ossl::ClearErrorsOnReturn clean_queue;
  try {
    const crypto::LoadedCerts loaded = crypto::load_certs(data, passphrase);
    if (loaded.certs.empty()) return std::nullopt;
    CertificateResult result;
    if (anchor_file) result.chain_status = check_chain(loaded.certs, *anchor_file);
    result.renew_url = renewal_link(*loaded.certs.front());
    for (const ossl::Cert& cert : loaded.certs) {
      result.facts.push_back(crypto::inspect_cert(*cert));
      result.pems.push_back(text_of(crypto::cert_to_pem(*cert)));
    }
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// read_request is the second attempt: the upload as a signing request, PEM or DER.
std::optional<RequestResult> read_request(std::span<const std::uint8_t> data) {
  ossl::ClearErrorsOnReturn clean_queue;
  try {
    const ossl::Req request = crypto::load_csr(data);
    return RequestResult{.facts = crypto::inspect_csr(*request),
                         .pem = text_of(crypto::csr_to_pem(*request))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// is_unopened_pkcs12 is true when `data` is a PKCS#12 file that does not open with `passphrase`.
bool is_unopened_pkcs12(std::span<const std::uint8_t> data, std::string_view passphrase) {
  ossl::MarkErrors keep_queue_clean;
  const unsigned char* p = data.data();
  ossl::Pkcs12 file(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  return file && crypto::detect_format(data, passphrase) != "pkcs12";
}

void add_list(TemplateDictionary& dict, std::string_view section, const std::vector<std::string>& values) {
  const std::string name(section);
  if (values.empty()) dict.ShowSection(name + "_NONE");
  for (const std::string& value : values) {
    set_text(*dict.AddSectionDictionary(name), "value", value);
  }
}

// add_validity shows the days left with a badge: red when expired, amber within 30 days.
void add_validity(TemplateDictionary& dict, const CertFacts& facts) {
  set_text(dict, "not_before", facts.not_before);
  set_text(dict, "not_after", facts.not_after);
  std::string badge = "ok";
  std::string label = std::to_string(facts.days_until_expiry) + " days left";
  if (facts.expired) {
    badge = "expired";
    label = "expired";
    if (facts.days_until_expiry < 0) label += " " + std::to_string(-facts.days_until_expiry) + " days ago";
  } else if (facts.days_until_expiry <= kExpiryWarningDays) {
    badge = "warn";
  }
  set_text(dict, "days_badge", badge);
  set_text(dict, "days_label", label);
}

void add_cert_facts(TemplateDictionary& dict, const CertFacts& facts) {
  set_text(dict, "subject", facts.subject);
  set_text(dict, "issuer", facts.issuer);
  add_validity(dict, facts);
  set_text(dict, "serial_hex", facts.serial_hex);
  set_text(dict, "version", facts.version);
  set_text(dict, "sig_alg", facts.sig_alg);
  set_text(dict, "key_kind", facts.key_kind);
  set_text(dict, "key_bits", facts.key_bits ? std::to_string(*facts.key_bits) : "—");
  set_text(dict, "fingerprint_sha256", facts.fingerprint_sha256);
  set_text(dict, "fingerprint_sha1", facts.fingerprint_sha1);
  set_text(dict, "is_ca", facts.is_ca ? "yes" : "no");
  add_list(dict, "SAN", facts.sans);
  add_list(dict, "EKU", facts.ekus);
  add_list(dict, "KEY_USAGE", facts.key_usage);
}

void show_certificates(TemplateDictionary& dict, const CertificateResult& result) {
  auto* section = dict.AddSectionDictionary("CERTIFICATES");
  set_text(*section, "count", std::to_string(result.facts.size()));
  for (std::size_t i = 0; i < result.facts.size(); ++i) {
    auto* cert = section->AddSectionDictionary("CERT");
    set_text(*cert, "position", std::to_string(i + 1));
    set_text(*cert, "role", i == 0 ? "leaf" : "chain");
    if (i == 0) cert->ShowSection("LEAF");
    add_cert_facts(*cert, result.facts[i]);
    set_text(*cert, "pem", result.pems[i]);
    set_text(*cert, "pem_filename", "certificate-" + std::to_string(i + 1) + ".pem");
  }
  if (result.chain_status) {
    auto* chain = section->AddSectionDictionary("CHAIN");
    chain->ShowSection(result.chain_status->ok ? "CHAIN_OK" : "CHAIN_FAILED");
    set_text(*chain, "chain_verdict", result.chain_status->ok ? "ok" : "failed");
    set_text(*chain, "explanation", result.chain_status->explanation);
    if (result.chain_status->anchor) {
      auto* anchor = chain->AddSectionDictionary("ANCHOR");
      add_cert_facts(*anchor, *result.chain_status->anchor);
    }
  }
  set_text(*section, "renew_url", result.renew_url);
}

void show_request(TemplateDictionary& dict, const RequestResult& result) {
  auto* section = dict.AddSectionDictionary("REQUEST");
  set_text(*section, "subject", result.facts.subject);
  set_text(*section, "key_kind", result.facts.key_kind);
  set_text(*section, "sig_alg", result.facts.sig_alg);
  add_list(*section, "SAN", result.facts.sans);
  add_list(*section, "EKU", result.facts.ekus);
  section->ShowSection(result.facts.is_valid_signature ? "SIGNATURE_VALID" : "SIGNATURE_INVALID");
  set_text(*section, "pem", result.pem);
}

void show_key(TemplateDictionary& dict, const crypto::KeyInfo& info) {
  auto* section = dict.AddSectionDictionary("KEY");
  set_text(*section, "kind", info.kind);
  set_text(*section, "bits", info.bits ? std::to_string(*info.bits) : "—");
  set_text(*section, "curve", info.curve.value_or("—"));
  if (!info.public_pem.empty()) set_text(*section->AddSectionDictionary("PUBLIC_PEM"), "public_pem", info.public_pem);
}

}  // namespace

void inspect_form(const Request&, Response& res) {
  Page page("inspect.html", "Inspect", "inspect");
  send_page(res, page);
}

void inspect_submit(const Request& req, Response& res) {
  Page page("inspect.html", "Inspect", "inspect");
  std::string content;
  std::string source_name;
  if (std::optional<Upload> file = upload(req, "cert_file")) {
    content = std::move(file->content);
    source_name = std::move(file->filename);
  } else if (std::optional<std::string> pasted = field(req, "pasted_text"); pasted && !trim(*pasted).empty()) {
    // The text area is the alternative to an upload for PEM copied from elsewhere.
    content = std::move(*pasted);
    source_name = kPastedSource;
  } else {
    page.error(kNoUpload);
    return send_page(res, page);
  }
  const std::string passphrase = field_or(req, "passphrase");
  const auto data = crypto::as_bytes(content);

  if (auto certificates = read_certificates(data, passphrase, upload(req, "trust_anchor"))) {
    show_certificates(page.dict(), *certificates);
  } else if (auto request = read_request(data)) {
    show_request(page.dict(), *request);
  } else {
    ossl::ClearErrorsOnReturn clean_queue;
    try {
      const ossl::PrivateKey key = crypto::load_private_key(data, passphrase);
      show_key(page.dict(), crypto::describe(*key));
    } catch (const std::exception& e) {
      page.error(std::string(kUnreadable) + e.what());
      if (is_unopened_pkcs12(data, passphrase)) page.dict().ShowSection("PKCS12_HINT");
      return send_page(res, page);
    }
  }
  set_text(page.dict(), "source_name", source_name);
  page.dict().ShowSection("RESULT");
  send_page(res, page);
}

}  // namespace quillmark::ui
