// Private-key loading on arbitrary bytes, without and with a passphrase, and the display facts
// of whatever loads.

#include "crypto/keys.h"
#include "fuzz_support.h"

namespace {
// The passphrase of the encrypted key fixtures the corpus starts from.
constexpr std::string_view PASSPHRASE = "fixture pass";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmark::crypto;
  namespace ossl = quillmark::ossl;
  for (std::string_view passphrase : {std::string_view{}, PASSPHRASE}) {
    ossl::PrivateKey key;
    if (quillmark::fuzz::refused([&] { key = load_private_key({data, size}, passphrase); })) continue;
    KeyInfo info = describe(*key);
    (void)info;
  }
  return 0;
}
