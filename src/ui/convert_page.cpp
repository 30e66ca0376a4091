#include "ui/pages.h"

namespace quillmark::ui {

// Not built yet: every route of this page answers 404.
void convert_form(const Request&, Response& res) { not_found(res); }
void convert_submit(const Request&, Response& res) { not_found(res); }
void reveal(const Request&, Response& res) { not_found(res); }
void exports_list(const Request&, Response& res) { not_found(res); }
void exports_delete(const Request&, Response& res) { not_found(res); }

}  // namespace quillmark::ui
