#pragma once

// The page handlers of the route table, one file of handlers per page.

#include "ui/form.h"

namespace quillmark::ui {

// Home page (index_page.cpp): the CA inventory.
void index(const Request& req, Response& res);

}  // namespace quillmark::ui
