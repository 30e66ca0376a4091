// Request loading on arbitrary bytes; whatever loads is written as PEM and DER and must load
// back to the same encoding.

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
  if (csr_to_der(*load_csr(der)) != der) std::abort();
  if (csr_to_der(*load_csr(pem)) != der) std::abort();
  return 0;
}
