#pragma once

namespace quillmark {

// The product string and version shown in the help text, the banner, the window title and on
// every page.
inline constexpr const char* PRODUCT = "Tandrel Quillmark";
inline constexpr const char* VERSION = "0.1.0";

}  // namespace quillmark
