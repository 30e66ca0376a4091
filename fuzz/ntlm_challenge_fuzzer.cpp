// The NTLM CHALLENGE_MESSAGE parser on arbitrary bytes, and the AUTHENTICATE_MESSAGE the client
// builds from whatever parses (its AV pairs are copied into the response).

#include "ca_probe/ntlm.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ntlm = quillmark::ca_probe::ntlm;
  std::span<const std::uint8_t> message(data, size);
  if (quillmark::fuzz::refused([&] { (void)ntlm::parse_challenge(message); })) return 0;
  ntlm::Client client("User", "Domain", "Password", ntlm::Key16{},
                      {.client_challenge = ntlm::Challenge8{}, .timestamp = 0});
  (void)client.negotiate();
  quillmark::fuzz::refused([&] { (void)client.authenticate(message); });
  return 0;
}
