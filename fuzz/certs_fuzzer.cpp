// Format detection and certificate loading on arbitrary bytes, without and with a passphrase,
// and the PKCS#7 writer on whatever loads: what it writes must load back with the same count.

#include <cstdlib>

#include "crypto/convert.h"
#include "fuzz_support.h"

namespace {

using namespace quillmark::crypto;
using quillmark::fuzz::refused;

// The passphrase of the PKCS#12 fixtures the corpus starts from.
constexpr std::string_view PASSPHRASE = "hunter2";

void round_trip_pkcs7(const CertList& certs) {
  if (certs.empty()) return;
  for (bool der : {false, true}) {
    Bytes bundle = to_pkcs7(certs, {.der = der});
    LoadedCerts back = load_certs(bundle);
    if (back.certs.size() != certs.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  for (std::string_view passphrase : {std::string_view{}, PASSPHRASE}) {
    std::string format = detect_format(input, passphrase);
    LoadedCerts loaded;
    bool was_refused = refused([&] { loaded = load_certs(input, passphrase); });
    // load_certs reads exactly what detect_format recognises; only a PEM PKCS7 block that is no
    // certificate bundle is refused after being recognised.
    if (format == "unknown" && !was_refused) std::abort();
    if (format != "unknown" && format != "pkcs7-pem" && was_refused) std::abort();
    if (!was_refused) refused([&] { round_trip_pkcs7(loaded.certs); });
    for (const auto& cert : loaded.certs) (void)cert_to_der(*cert);
  }
  (void)load_all_pem_certs(input);
  return 0;
}
