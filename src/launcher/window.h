#pragma once

#include <string>

namespace quillmark::launcher {

// show_native_window opens a GTK window hosting a WebKitGTK view of `url` (title, 1280×900,
// smallest 1024×700) and runs its event loop until the operator closes it. The libraries are
// loaded at run time, so the program runs where they are missing. Throws Error{RuntimeError}
// when the libraries or a display are missing or the window can't be created.
void show_native_window(const std::string& title, const std::string& url);

}  // namespace quillmark::launcher
