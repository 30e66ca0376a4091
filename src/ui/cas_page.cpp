// The CA pages: the inventory list, the record form, delete, the connection test and the
// submission page. Credentials typed on the test form live only in this request: they are
// handed to the probes and never stored, logged or put on a page.

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ca_probe/https_probe.h"
#include "ca_probe/ldaps_probe.h"
#include "cas.h"
#include "error.h"
#include "ui/page.h"
#include "ui/pages.h"

namespace quillmark::ui {
namespace {

using ca_probe::HttpsProbeResult;
using ca_probe::LdapsProbeResult;
using ca_probe::TemplateInfo;
using cas::CAConfig;
using Dict = ctemplate::TemplateDictionary;

// A probe's outcome: its record, or the error summary when the call itself failed.
template <typename Record>
using ProbeOutcome = std::variant<Record, std::string>;

// ConnectionTestResult is the outcome of one test run; every part stays empty until its step
// runs.
struct ConnectionTestResult {
  // Holds the probe record, or the error summary when probe_https threw; stays empty when HTTPS
  // was not asked for or the CA has no base URL.
  std::optional<ProbeOutcome<HttpsProbeResult>> https;
  // Empty when LDAPS was not asked for or no domain controller host was given.
  std::optional<ProbeOutcome<LdapsProbeResult>> ldaps;
  // Set only when fetch_templates returned, which needs a successful bind, a non-empty
  // configuration partition and credentials.
  std::optional<std::vector<TemplateInfo>> templates;
  // Set when fetch_templates threw, so at most one of templates and templates_error is filled.
  std::optional<std::string> templates_error;
};

// What the operator asked for in a test run, for the notes that explain a skipped probe.
struct TestRequest {
  bool probe_https = false;
  bool probe_ldaps = false;
  // True only when both user name and password are non-empty; false gives the "not tried" marks.
  bool credentials = false;
  // The domain after the form's override and trimming.
  std::optional<std::string> domain;
};

std::string lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// optional_field reads a trimmed field whose missing or empty value means "none".
std::optional<std::string> optional_field(const Request& req, const std::string& name) {
  std::string value = trim(field_or(req, name));
  // Whitespace-only input trims to empty and so also becomes none.
  if (value.empty()) return std::nullopt;
  return value;
}

// record_from_form builds the record the edit form describes. A missing field takes the
// record's default, an empty one is stored as typed; `added_at` is left for save_ca to stamp.
CAConfig record_from_form(const Request& req) {
  CAConfig record;
  record.name = trim(field_or(req, "name"));
  record.base_url = trim(field_or(req, "base_url"));
  record.domain = optional_field(req, "domain");
  // "ntlm" applies only when the field is absent; a submitted empty field stays empty.
  record.auth_type = trim(field_or(req, "auth_type", "ntlm"));
  record.default_template = optional_field(req, "default_template");
  record.description = optional_field(req, "description");
  record.role = trim(field_or(req, "role", "issuing"));
  record.parent = optional_field(req, "parent");
  record.verify_tls = checkbox(req, "verify_tls");
  // Cleared explicitly so the stamp comes from save_ca, never from the form.
  record.added_at = std::nullopt;
  return record;
}

// dc_host_guess proposes the domain controller beside an issuing CA: the host part of the
// base URL (port included) with a leading "ica-", in any letter case, replaced by "dc-".
// Any other host gives an empty guess.
std::string dc_host_guess(const std::string& base_url) {
  std::string host = base_url;
  if (auto scheme_end = base_url.rfind("//"); scheme_end != std::string::npos) {
    host = base_url.substr(scheme_end + 2);
  }
  // When no slash follows, find returns npos and the whole remainder is kept.
  host = host.substr(0, host.find('/'));
  // The size check keeps shorter hosts such as "ica" from being compared against the four-letter
  // prefix.
  if (host.size() < 4 || lower(host.substr(0, 4)) != "ica-") return "";
  return "dc-" + host.substr(4);
}

// Fills every template field for one record, using empty text for missing optionals and toggling
// sections so the template can tell absent from empty.
void set_record(Dict& dict, const CAConfig& ca) {
  set_text(dict, "name", ca.name);
  set_text(dict, "base_url", ca.base_url);
  set_text(dict, "domain", ca.domain.value_or(""));
  set_text(dict, "auth_type", ca.auth_type);
  set_text(dict, "default_template", ca.default_template.value_or(""));
  set_text(dict, "description", ca.description.value_or(""));
  set_text(dict, "role", ca.role);
  set_text(dict, "parent", ca.parent.value_or(""));
  set_text(dict, "added_at", ca.added_at.value_or(""));
  set_text(dict, "verify_tls_text", ca.verify_tls ? "yes" : "no");
  // Exactly one of the two sections is shown for any record.
  dict.ShowSection(ca.verify_tls ? "VERIFY_TLS" : "NO_VERIFY_TLS");
  if (ca.default_template) dict.ShowSection("DEFAULT_TEMPLATE");
  if (ca.added_at) dict.ShowSection("ADDED");
  if (ca.domain) dict.ShowSection("HAS_DOMAIN");
  // Flagged because cas_test_run skips the HTTPS probe when the base URL is empty.
  if (ca.base_url.empty()) dict.ShowSection("NO_BASE_URL");
  set_text(dict, "edit_url", url_for("cas_edit", {ca.name}));
  set_text(dict, "delete_url", url_for("cas_delete", {ca.name}));
  set_text(dict, "test_url", url_for("cas_test_form", {ca.name}));
  set_text(dict, "submit_url", url_for("cas_submit_form", {ca.name}));
}

// The form's suggestions for "parent"; the form works without them, so an inventory that
// can't be listed only leaves the list empty.
void add_parent_choices(Dict& dict) {
  // Any exception from list_cas is swallowed here, leaving the suggestion list empty.
  try {
    for (const auto& ca : cas::list_cas()) set_text(*dict.AddSectionDictionary("PARENT_CHOICE"), "name", ca.name);
  } catch (const std::exception&) {
  }
}

void send_edit_page(Response& res, const std::optional<CAConfig>& ca, const std::string& error = "") {
  // A save that failed validation renders as "New CA" in creating mode, even though the typed
  // record is passed back in.
  Page page("ca_edit.html", ca && error.empty() ? "Edit " + ca->name : "New CA", "cas");
  Dict& dict = page.dict();
  if (ca) {
    set_record(dict, *ca);
  } else {
    // A default-constructed record supplies the form's starting values.
    set_record(dict, CAConfig{});  // the defaults of a new record
  }
  if (ca && error.empty()) {
    dict.ShowSection("EDITING");
    set_text(dict, "original_name", ca->name);
  } else {
    dict.ShowSection("CREATING");
  }
  add_parent_choices(dict);
  if (!error.empty()) page.error(error);
  send_page(res, page);
}

// Layer marks of the result lists: a layer passed, failed, was never reached because an earlier
// layer failed, or was not tried because the operator gave no credentials.
enum class Mark { Pass, Fail, Skip, NotTried };

// Each call appends one LAYER row, so rows appear in the order the callers add them.
void add_layer(Dict& dict, Mark mark, std::string_view label, std::string_view detail = "") {
  Dict* layer = dict.AddSectionDictionary("LAYER");
  switch (mark) {
    case Mark::Pass:
      set_text(*layer, "mark_class", "pass");
      set_text(*layer, "mark", "\xE2\x9C\x93");  // check mark
      set_text(*layer, "mark_text", "passed");
      break;
    case Mark::Fail:
      set_text(*layer, "mark_class", "fail");
      set_text(*layer, "mark", "\xE2\x9C\x97");  // ballot x
      set_text(*layer, "mark_text", "failed");
      break;
    case Mark::Skip:
      set_text(*layer, "mark_class", "skip");
      set_text(*layer, "mark", "\xE2\x80\x93");  // en dash
      set_text(*layer, "mark_text", "not reached");
      break;
    // NotTried shares Skip's class and mark and differs only in its text.
    case Mark::NotTried:
      set_text(*layer, "mark_class", "skip");
      set_text(*layer, "mark", "\xE2\x80\x93");
      set_text(*layer, "mark_text", "not tried");
      break;
  }
  set_text(*layer, "label", label);
  set_text(*layer, "detail", detail);
}

// mark_of(false, anything) is Skip, mark_of(true, false) is Fail and mark_of(true, true) is Pass;
// this chains the layers so each is reached only if the previous one passed.
Mark mark_of(bool reached, bool passed) {
  if (!reached) return Mark::Skip;
  return passed ? Mark::Pass : Mark::Fail;
}

void set_common_outcome(Dict& dict, bool ok, const std::optional<std::string>& error,
                        const std::vector<std::string>& diagnosis) {
  // OK and NOT_OK exclusively.
  dict.ShowSection(ok ? "OK" : "NOT_OK");
  if (error) set_text(*dict.AddSectionDictionary("ERROR_TEXT"), "error", *error);
  for (const auto& sentence : diagnosis) set_text(*dict.AddSectionDictionary("DIAGNOSIS"), "sentence", sentence);
}

void set_https_result(Dict& dict, const HttpsProbeResult& r, bool credentials) {
  Dict& out = *dict.AddSectionDictionary("HTTPS_RECORD");
  set_common_outcome(out, r.ok, r.error, r.diagnosis);
  // An empty host means the probe never got a target, so the endpoint is blank and the TCP layer
  // reads "not reached".
  const std::string endpoint = r.host.empty() ? "" : r.host + ":" + std::to_string(r.port);
  set_text(out, "endpoint", endpoint);
  add_layer(out, mark_of(!r.host.empty(), r.reachable), "TCP connection", endpoint);
  add_layer(out, mark_of(r.reachable, r.tls_ok), "TLS handshake");
  std::string status = r.https_status ? "HTTP " + std::to_string(*r.https_status) : "";
  // The anonymous /certsrv/ layer is reached only when TLS passed and an HTTP status came back.
  add_layer(out, mark_of(r.tls_ok && r.https_status.has_value(), r.certsrv_reachable), "/certsrv/ without credentials",
            status);
  // The authenticated request follows every answer of the anonymous one but 404.
  const bool ntlm_ran = r.https_status.has_value() && *r.https_status != 404;
  // For example, with credentials, a status of 401 marks NTLM as passed or failed, while a 404
  // marks it "not reached".
  if (!credentials) {
    add_layer(out, Mark::NotTried, "NTLM authentication", "no user name and password given");
  } else {
    add_layer(out, mark_of(ntlm_ran, r.certsrv_auth_ok), "NTLM authentication");
  }
  // The certificate block appears when either name is known, with a blank for the other.
  if (r.server_cert_subject || r.server_cert_issuer) {
    Dict* cert = out.AddSectionDictionary("SERVER_CERT");
    set_text(*cert, "subject", r.server_cert_subject.value_or(""));
    set_text(*cert, "issuer", r.server_cert_issuer.value_or(""));
  }
}

void set_ldaps_result(Dict& dict, const LdapsProbeResult& r, bool credentials) {
  Dict& out = *dict.AddSectionDictionary("LDAPS_RECORD");
  set_common_outcome(out, r.ok, r.error, r.diagnosis);
  // Unlike HTTPS, the LDAPS endpoint is always shown and its TCP layer is never "not reached".
  const std::string endpoint = r.host + ":" + std::to_string(r.port);
  set_text(out, "endpoint", endpoint);
  add_layer(out, r.reachable ? Mark::Pass : Mark::Fail, "TCP connection", endpoint);
  // The directory counts as read when the root DSE returned at least one naming context.
  const bool directory_read = !r.naming_contexts.empty();
  add_layer(out, mark_of(r.reachable, directory_read), "LDAPS connection and root DSE",
            directory_read ? std::to_string(r.naming_contexts.size()) + " naming contexts" : "");
  add_layer(out, mark_of(directory_read, r.config_partition.has_value()), "Configuration partition",
            r.config_partition.value_or(""));
  if (!credentials) {
    add_layer(out, Mark::NotTried, "Bind with credentials", "no user name and password given");
  } else {
    // The bind runs once the anonymous connection has read the directory.
    add_layer(out, mark_of(directory_read, r.bind_ok), "Bind with credentials");
  }
  for (const auto& context : r.naming_contexts) set_text(*out.AddSectionDictionary("NAMING_CONTEXT"), "dn", context);
  if (r.server_cert_subject) set_text(*out.AddSectionDictionary("LDAPS_CERT"), "subject", *r.server_cert_subject);
}

// Pairs one bit mask with its display name for add_flags.
struct FlagName {
  std::uint32_t bit;
  const char* name;
};

// The msPKI-Enrollment-Flag bits, named as Microsoft's CT_FLAG_ constants in plain words.
constexpr FlagName ENROLLMENT_FLAGS[] = {
    {0x00000001, "include symmetric algorithms"},
    {0x00000002, "pend all requests"},
    {0x00000004, "publish to KRA container"},
    {0x00000008, "publish to DS"},
    {0x00000010, "auto enrollment check user DS certificate"},
    {0x00000020, "auto enrollment"},
    {0x00000040, "previous approval validate reenrollment"},
    {0x00000100, "user interaction required"},
    {0x00000400, "remove invalid certificate from personal store"},
    {0x00000800, "allow enroll on behalf of"},
    {0x00001000, "add OCSP nocheck"},
    {0x00002000, "enable key reuse on NT token keyset storage full"},
    {0x00004000, "no revocation info in issued certs"},
    {0x00008000, "include basic constraints for EE certs"},
    {0x00010000, "allow previous approval key-based renewal validate reenrollment"},
    {0x00020000, "issuance policies from request"},
    {0x00040000, "skip auto renewal"},
    {0x00080000, "no security extension"},
};

// The msPKI-Certificate-Name-Flag bits.
constexpr FlagName NAME_FLAGS[] = {
    {0x00000001, "enrollee supplies subject"},
    {0x00000008, "old cert supplies subject and alt name"},
    {0x00010000, "enrollee supplies subject alt name"},
    {0x00400000, "subject alt require domain DNS"},
    {0x00800000, "subject alt require SPN"},
    {0x01000000, "subject alt require directory GUID"},
    {0x02000000, "subject alt require UPN"},
    {0x04000000, "subject alt require email"},
    {0x08000000, "subject alt require DNS"},
    {0x10000000, "subject require DNS as CN"},
    {0x20000000, "subject require email"},
    {0x40000000, "subject require common name"},
    {0x80000000, "subject require directory path"},
};

// Always eight zero-padded digits; for example 512 gives "0x00000200".
std::string hex32(std::uint32_t value) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  // Shifts run 28, 24 down to 0, emitting nibbles most significant first.
  for (int shift = 28; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
  return out;
}

// add_flags lists the names of the bits set in a flag attribute (stored as a signed 32-bit
// number) and any bit without a documented name in hexadecimal.
template <std::size_t N>
void add_flags(Dict& dict, const char* section, const char* raw_key, std::optional<std::int64_t> value,
               const FlagName (&names)[N]) {
  // A missing attribute leaves the raw value blank and adds no flag rows.
  if (!value) {
    set_text(dict, raw_key, "");
    return;
  }
  set_text(dict, raw_key, std::to_string(*value));
  // Only the low 32 bits are kept, so a stored -2147483648 becomes 0x80000000 and matches "subject
  // require directory path".
  std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value) & 0xFFFFFFFFu);
  for (const auto& flag : names) {
    if ((bits & flag.bit) == 0) continue;
    set_text(*dict.AddSectionDictionary(section), "flag", flag.name);
    // Clearing each named bit leaves only unnamed ones; for example an enrollment value of 0x202
    // lists "pend all requests" and then "other bits 0x00000200".
    bits &= ~flag.bit;
  }
  if (bits != 0) set_text(*dict.AddSectionDictionary(section), "flag", "other bits " + hex32(bits));
}

void set_templates(Dict& dict, const std::vector<TemplateInfo>& templates) {
  Dict& out = *dict.AddSectionDictionary("TEMPLATES");
  set_text(out, "template_count", std::to_string(templates.size()));
  // An empty list from a successful fetch shows NO_TEMPLATES rather than hiding the block.
  if (templates.empty()) out.ShowSection("NO_TEMPLATES");
  for (const auto& t : templates) {
    Dict& row = *out.AddSectionDictionary("TEMPLATE");
    set_text(row, "display_name", t.display_name);
    set_text(row, "template_name", t.name);
    // Missing numeric attributes print as blank cells.
    set_text(row, "schema_version", t.schema_version ? std::to_string(*t.schema_version) : "");
    set_text(row, "key_min_bits", t.key_min_bits ? std::to_string(*t.key_min_bits) : "");
    set_text(row, "oid", t.oid.value_or(""));
    for (const auto& eku : t.ekus) set_text(*row.AddSectionDictionary("EKU"), "eku", eku);
    add_flags(row, "ENROLLMENT_FLAG", "enrollment_flag", t.enrollment_flag, ENROLLMENT_FLAGS);
    add_flags(row, "NAME_FLAG", "name_flag", t.name_flag, NAME_FLAGS);
  }
}

void send_test_page(Response& res, const CAConfig& ca, const std::string& dc_host,
                    const ConnectionTestResult* result, const TestRequest& asked) {
  Page page("ca_test.html", "Test " + ca.name, "cas");
  Dict& dict = page.dict();
  set_record(dict, ca);
  set_text(dict, "dc_host", dc_host);
  set_text(dict, "run_url", url_for("cas_test_run", {ca.name}));
  // A null result renders the form alone, as for the GET page.
  if (result == nullptr) {
    send_page(res, page);
    return;
  }
  Dict& out = *dict.AddSectionDictionary("RESULT");
  // The domain line appears only when credentials were given as well.
  if (asked.domain && asked.credentials) set_text(*out.AddSectionDictionary("DOMAIN_USED"), "domain_used", *asked.domain);
  // For example, both boxes unticked, or HTTPS ticked for a CA with no base URL and LDAPS
  // unticked, leaves both results empty.
  if (!result->https && !result->ldaps) out.ShowSection("NOTHING_RAN");
  // Asked for but not run, which happens only when the base URL is empty, since a run always fills
  // the result.
  if (asked.probe_https && !result->https) out.ShowSection("HTTPS_SKIPPED");
  // Likewise, LDAPS was asked for but no domain controller host was given.
  if (asked.probe_ldaps && !result->ldaps) out.ShowSection("LDAPS_SKIPPED");
  if (result->https) {
    Dict& https = *out.AddSectionDictionary("HTTPS");
    // The string alternative is the summary of an exception thrown by the probe.
    if (const auto* record = std::get_if<HttpsProbeResult>(&*result->https)) {
      set_https_result(https, *record, asked.credentials);
    } else {
      set_text(*https.AddSectionDictionary("HTTPS_FAILED"), "error", std::get<std::string>(*result->https));
    }
  }
  if (result->ldaps) {
    Dict& ldaps = *out.AddSectionDictionary("LDAPS");
    if (const auto* record = std::get_if<LdapsProbeResult>(&*result->ldaps)) {
      set_ldaps_result(ldaps, *record, asked.credentials);
    } else {
      set_text(*ldaps.AddSectionDictionary("LDAPS_FAILED"), "error", std::get<std::string>(*result->ldaps));
    }
  }
  if (result->templates) set_templates(out, *result->templates);
  // A template failure is reported beside the LDAPS result without changing it.
  if (result->templates_error) set_text(*out.AddSectionDictionary("TEMPLATES_ERROR"), "error", *result->templates_error);
  send_page(res, page);
}

std::optional<std::string> non_empty(const std::string& text) {
  // Empty text becomes none, so probes see an absent value rather than an empty one.
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

void cas_list(const Request&, Response& res) {
  Page page("cas.html", "CA inventory", "cas");
  // Unlike add_parent_choices, a failing list_cas is not caught here.
  const auto cas = cas::list_cas();
  if (cas.empty()) page.dict().ShowSection("NO_CAS");
  for (const auto& ca : cas) set_record(*page.dict().AddSectionDictionary("CA"), ca);
  send_page(res, page);
}

void cas_new(const Request&, Response& res) { send_edit_page(res, std::nullopt); }

void cas_edit(const Request& req, Response& res) {
  auto ca = cas::get_ca(path_name(req));
  if (!ca) return not_found(res);
  send_edit_page(res, ca);
}

void cas_save(const Request& req, Response& res) {
  CAConfig record = record_from_form(req);
  // The typed values go back into the form with the message, so nothing is lost.
  if (record.name.empty()) return send_edit_page(res, record, "Name is required.");
  cas::save_ca(record);
  // Redirects after saving, so reloading the list does not post the form again.
  redirect(res, "cas_list");
}

void cas_delete(const Request& req, Response& res) {
  cas::delete_ca(path_name(req));
  redirect(res, "cas_list");
}

void cas_test_form(const Request& req, Response& res) {
  auto ca = cas::get_ca(path_name(req));
  if (!ca) return not_found(res);
  // The guessed controller host goes onto the page; the empty TestRequest and null result show
  // only the form.
  send_test_page(res, *ca, dc_host_guess(ca->base_url), nullptr, {});
}

void cas_test_run(const Request& req, Response& res) {
  auto ca = cas::get_ca(path_name(req));
  if (!ca) return not_found(res);

  const std::string username = trim(field_or(req, "username"));
  // The user name is trimmed but the password is taken exactly as typed.
  const std::string password = field_or(req, "password");
  std::optional<std::string> domain = ca->domain;
  // A typed, non-empty domain overrides the stored one before trimming; for example, stored "CORP"
  // and typed "  " gives "  ", which trims to none.
  if (auto typed = field(req, "domain"); typed && !typed->empty()) domain = *typed;
  if (domain) domain = non_empty(trim(*domain));
  const std::string dc_host = trim(field_or(req, "dc_host"));

  TestRequest asked{.probe_https = checkbox(req, "probe_https"),
                    .probe_ldaps = checkbox(req, "probe_ldaps"),
                    .credentials = !username.empty() && !password.empty(),
                    .domain = domain};
  ConnectionTestResult result;

  // Without a base URL the HTTPS step is skipped and later reported as HTTPS_SKIPPED.
  if (asked.probe_https && !ca->base_url.empty()) {
    try {
      // non_empty turns a missing user name or password into none for the probe.
      result.https = ca_probe::probe_https_certsrv(
          ca->base_url, {.username = non_empty(username), .password = non_empty(password), .domain = domain,
                         .verify_tls = ca->verify_tls});
    } catch (const std::exception& e) {
      // Any exception becomes the error alternative, so the page still renders.
      result.https = error_summary(e);
    }
  }

  if (asked.probe_ldaps && !dc_host.empty()) {
    try {
      LdapsProbeResult ldaps = ca_probe::probe_ldaps(
          dc_host, {.username = non_empty(username), .password = non_empty(password), .domain = domain});
      const bool partition_found = ldaps.config_partition && !ldaps.config_partition->empty();
      // The partition and bind state are copied out because ldaps is moved into the result next.
      const std::optional<std::string> partition = ldaps.config_partition;
      const bool bound = ldaps.bind_ok;
      result.ldaps = std::move(ldaps);
      // Templates are fetched only after a successful bind that found a non-empty partition, and
      // only with credentials.
      if (bound && partition_found && asked.credentials) {
        try {
          // Here the plain strings are passed, since credentials guarantees both are non-empty.
          result.templates = ca_probe::fetch_templates(
              dc_host, *partition, {.username = username, .password = password, .domain = domain});
        } catch (const std::exception& e) {
          result.templates_error = error_summary(e);
        }
      }
    } catch (const std::exception& e) {
      // When the probe itself throws, the template step never runs.
      result.ldaps = error_summary(e);
    }
  }

  send_test_page(res, *ca, dc_host, &result, asked);
}

void cas_submit_form(const Request& req, Response& res) {
  auto ca = cas::get_ca(path_name(req));
  if (!ca) return not_found(res);
  Page page("ca_submit.html", "Submit to " + ca->name, "cas");
  set_record(page.dict(), *ca);
  set_text(page.dict(), "post_url", url_for("cas_submit_action", {ca->name}));
  send_page(res, page);
}

void cas_submit_action(const Request& req, Response& res) {
  auto ca = cas::get_ca(path_name(req));
  if (!ca) return not_found(res);
  // Builds the same page as cas_submit_form.
  Page page("ca_submit.html", "Submit to " + ca->name, "cas");
  set_record(page.dict(), *ca);
  set_text(page.dict(), "post_url", url_for("cas_submit_action", {ca->name}));
  // Always shows this message; nothing is sent to the CA from this handler.
  page.error("Quillmark v0.1 doesn't submit to " + ca->name +
             " yet \xE2\x80\x94 the AD CS HTTP enrollment client is the v0.2 deliverable. The CSR you built can be "
             "submitted manually via /certsrv on the ICA in the meantime.");
  send_page(res, page);
}

}  // namespace quillmark::ui
