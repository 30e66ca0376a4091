#pragma once

// The page handlers of the route table, one file of handlers per page.

#include "ui/form.h"

namespace quillmark::ui {

// Home page (index_page.cpp): the CA inventory.
void index(const Request& req, Response& res);

// Key generation page (keygen_page.cpp).
void keygen_form(const Request& req, Response& res);
void keygen_submit(const Request& req, Response& res);

// CSR page (csr_page.cpp).
void csr_form(const Request& req, Response& res);
void csr_submit(const Request& req, Response& res);

// Conversion and exports pages (convert_page.cpp).
void convert_form(const Request& req, Response& res);
void convert_submit(const Request& req, Response& res);
void reveal(const Request& req, Response& res);
void exports_list(const Request& req, Response& res);
void exports_delete(const Request& req, Response& res);

// Inspection page (inspect_page.cpp).
void inspect_form(const Request& req, Response& res);
void inspect_submit(const Request& req, Response& res);

// CA pages (cas_page.cpp).
void cas_list(const Request& req, Response& res);
void cas_new(const Request& req, Response& res);
void cas_edit(const Request& req, Response& res);
void cas_save(const Request& req, Response& res);
void cas_delete(const Request& req, Response& res);
void cas_test_form(const Request& req, Response& res);
void cas_test_run(const Request& req, Response& res);
void cas_submit_form(const Request& req, Response& res);
void cas_submit_action(const Request& req, Response& res);

// Settings page (settings_page.cpp).
void settings_view(const Request& req, Response& res);
void settings_toggle_portable(const Request& req, Response& res);
void settings_clear_data(const Request& req, Response& res);

// Monitor page (monitor_page.cpp).
void monitor_view(const Request& req, Response& res);
void monitor_add(const Request& req, Response& res);
void monitor_scan(const Request& req, Response& res);
void monitor_snooze(const Request& req, Response& res);
void monitor_delete(const Request& req, Response& res);
void monitor_scan_all(const Request& req, Response& res);
void monitor_export_csv(const Request& req, Response& res);
void monitor_expiry_ics(const Request& req, Response& res);

}  // namespace quillmark::ui
