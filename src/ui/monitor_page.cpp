#include "ui/pages.h"

namespace quillmark::ui {

// Not built yet: every route of this page answers 404.
void monitor_view(const Request&, Response& res) { not_found(res); }
void monitor_add(const Request&, Response& res) { not_found(res); }
void monitor_scan(const Request&, Response& res) { not_found(res); }
void monitor_snooze(const Request&, Response& res) { not_found(res); }
void monitor_delete(const Request&, Response& res) { not_found(res); }
void monitor_scan_all(const Request&, Response& res) { not_found(res); }
void monitor_export_csv(const Request&, Response& res) { not_found(res); }
void monitor_expiry_ics(const Request&, Response& res) { not_found(res); }

}  // namespace quillmark::ui
