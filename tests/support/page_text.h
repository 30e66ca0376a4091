#pragma once

// Test support: reading what a rendered page shows.

#include <cstdint>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace quillmark::testing {

inline std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// pem_blocks returns the PEM blocks of `label` in `page`, in page order.
inline std::vector<std::string> pem_blocks(const std::string& page, const std::string& label) {
  const std::regex block("-----BEGIN " + label + "-----\n[A-Za-z0-9+/=\n]*-----END " + label + "-----\n");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), block); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// fact returns the text of the facts entry named `term` (tags removed), or "(missing)".
inline std::string fact(const std::string& page, const std::string& term) {
  const std::string open = "<dt>" + term + "</dt><dd";
  auto at = page.find(open);
  if (at == std::string::npos) return "(missing)";
  at = page.find('>', at + open.size()) + 1;
  const std::string html = page.substr(at, page.find("</dd>", at) - at);
  return std::regex_replace(html, std::regex("<[^>]*>"), "");
}

}  // namespace quillmark::testing
