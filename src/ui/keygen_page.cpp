#include "ui/pages.h"

namespace quillmark::ui {

// Not built yet: every route of this page answers 404.
void keygen_form(const Request&, Response& res) { not_found(res); }
void keygen_submit(const Request&, Response& res) { not_found(res); }

}  // namespace quillmark::ui
