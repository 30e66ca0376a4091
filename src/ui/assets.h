#pragma once

#include <map>
#include <string_view>

namespace quillmark::ui {

// embedded_assets maps a path below the ui folder ("templates/base.html", "static/quillmark.css")
// to the file's content, compiled into the executable.
const std::map<std::string_view, std::string_view>& embedded_assets();

}  // namespace quillmark::ui
