#include "ui/pages.h"

namespace quillmark::ui {

// Not built yet: every route of this page answers 404.
void cas_list(const Request&, Response& res) { not_found(res); }
void cas_new(const Request&, Response& res) { not_found(res); }
void cas_edit(const Request&, Response& res) { not_found(res); }
void cas_save(const Request&, Response& res) { not_found(res); }
void cas_delete(const Request&, Response& res) { not_found(res); }
void cas_test_form(const Request&, Response& res) { not_found(res); }
void cas_test_run(const Request&, Response& res) { not_found(res); }
void cas_submit_form(const Request&, Response& res) { not_found(res); }
void cas_submit_action(const Request&, Response& res) { not_found(res); }

}  // namespace quillmark::ui
