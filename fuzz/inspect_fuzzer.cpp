// Inspection of whatever loads from arbitrary bytes: the facts of every certificate, the chain
// check from the first certificate through the others to the last, and the facts of a request.

#include <chrono>

#include "crypto/convert.h"
#include "crypto/csr.h"
#include "crypto/inspect.h"
#include "fuzz_support.h"

namespace {

using namespace quillmark::crypto;
namespace ossl = quillmark::ossl;
using quillmark::fuzz::refused;

// A fixed instant keeps the expiry facts reproducible from one run to the next.
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

void inspect_certs(const CertList& certs) {
  for (const auto& cert : certs) {
    refused([&] { (void)inspect_cert(*cert, NOW); });
  }
  if (certs.empty()) return;
  std::span<const ossl::Cert> between(certs);
  between = certs.size() > 2 ? between.subspan(1, certs.size() - 2) : between.subspan(0, 0);
  refused([&] { (void)verify_chain(*certs.front(), between, *certs.back()); });
  if (certs.size() > 1) refused([&] { verify_signature(*certs[0], *certs[1]); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  LoadedCerts loaded;
  if (!refused([&] { loaded = load_certs(input); })) inspect_certs(loaded.certs);
  ossl::Req request;
  if (!refused([&] { request = load_csr(input); })) {
    refused([&] { (void)inspect_csr(*request); });
  }
  return 0;
}
