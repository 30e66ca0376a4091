// The subject, SAN, EKU and template-name builders fed arbitrary text. The input is lines, each
// a one-letter tag, a space and a value: "S CN=value" (subject), "A DNS:value" (SAN entry),
// "E serverAuth" (EKU), "T WebServer" (template name), "U user@realm" (UPN), "I 10.0.0.1" (IP).
// Whatever builds is signed into a request and must read back through the inspection.

#include <cstdlib>

#include "crypto/csr.h"
#include "crypto/inspect.h"
#include "crypto/keys.h"
#include "fuzz_support.h"

namespace {

using namespace quillmark::crypto;
namespace ossl = quillmark::ossl;
using quillmark::fuzz::refused;

const EVP_PKEY& signing_key() {
  static const ossl::PrivateKey key = generate_ec("P-256");
  return *key;
}

CsrRequest read_request(std::string_view text) {
  CsrRequest request;
  for (const std::string& line : quillmark::fuzz::split_lines(text)) {
    if (line.size() < 2 || line[1] != ' ') continue;
    const std::string value = line.substr(2);
    switch (line[0]) {
      case 'S': {
        const std::size_t eq = value.find('=');
        if (eq != std::string::npos) request.subject[value.substr(0, eq)] = value.substr(eq + 1);
        break;
      }
      case 'A': request.sans.push_back(value); break;
      case 'E': request.ekus.push_back(value); break;
      case 'T': request.template_name = value; break;
      case 'U': refused([&] { (void)upn_value(value); }); break;
      case 'I': {
        const Bytes octets = parse_ip(value);
        if (!octets.empty() && octets.size() != 4 && octets.size() != 16) std::abort();
        break;
      }
      default: break;
    }
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CsrRequest request =
      read_request({reinterpret_cast<const char*>(data), size});
  refused([&] { (void)build_subject(request.subject); });
  refused([&] { (void)build_san(request.sans); });
  refused([&] { (void)template_name_value(request.template_name); });
  ossl::Req built;
  if (refused([&] { built = build_csr(signing_key(), request); })) return 0;
  const CsrFacts facts = inspect_csr(*load_csr(csr_to_der(*built)));
  if (!facts.is_valid_signature) std::abort();
  return 0;
}
