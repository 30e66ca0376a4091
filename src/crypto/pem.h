#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace quillmark::crypto {

using Bytes = std::vector<std::uint8_t>;

// cert_to_pem returns `cert` as one PEM block labelled CERTIFICATE: base64 in lines of 64
// characters, every line ended by a line feed.
Bytes cert_to_pem(const X509& cert);

// as_bytes views text as bytes, for the loaders that take byte strings.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quillmark::crypto
