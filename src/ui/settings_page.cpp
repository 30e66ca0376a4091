#include "ui/pages.h"

namespace quillmark::ui {

// Not built yet: every route of this page answers 404.
void settings_view(const Request&, Response& res) { not_found(res); }
void settings_toggle_portable(const Request&, Response& res) { not_found(res); }
void settings_clear_data(const Request&, Response& res) { not_found(res); }

}  // namespace quillmark::ui
