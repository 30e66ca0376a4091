// Request loading on arbitrary bytes; whatever loads is written as PEM and DER, and both forms
// must read back alike. (Not necessarily at all: OpenSSL reads a constructed end-of-contents
// octet pair as an algorithm parameter but writes it back primitive, which it then refuses; the
// seed "openssl-reencoding-refused" is such a request.)

#include <cstdlib>

#include "crypto/csr.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmark::crypto;
  namespace ossl = quillmark::ossl;
  ossl::Req request;
  if (quillmark::fuzz::refused([&] { request = load_csr({data, size}); })) return 0;
  const Bytes der = csr_to_der(*request);
  const Bytes pem = csr_to_pem(*request);
  ossl::Req from_der;
  ossl::Req from_pem;
  const bool der_refused = quillmark::fuzz::refused([&] { from_der = load_csr(der); });
  const bool pem_refused = quillmark::fuzz::refused([&] { from_pem = load_csr(pem); });
  if (der_refused != pem_refused) std::abort();
  if (!der_refused && (csr_to_der(*from_der) != der || csr_to_der(*from_pem) != der)) std::abort();
  return 0;
}
