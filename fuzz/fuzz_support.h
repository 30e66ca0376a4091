#pragma once

// Shared by the fuzz targets: a refusal by quillmark::Error is the expected answer to bad input;
// any other exception, a crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmark::fuzz {

// refused runs `step` and swallows only quillmark::Error; anything else escapes to libFuzzer.
// Returns false when the step was refused.
template <typename Step>
bool refused(Step&& step) {
  try {
    step();
    return false;
  } catch (const quillmark::Error&) {
    return true;
  }
}

// split_lines cuts `text` at line feeds; a final line without one counts too.
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace quillmark::fuzz
