#pragma once

#include <span>

#include "ui/form.h"

namespace quillmark::ui::detail {

using Handler = void (*)(const Request&, Response&);

// Route is one row of the route table: a method, a path with `<name>` and `<int:endpoint_id>`
// parameters, the endpoint name that redirects and links use, and the handler.
struct Route {
  const char* method;
  const char* path;
  const char* endpoint;
  Handler handler;
};

// routes returns the route table in registration order.
std::span<const Route> routes();

}  // namespace quillmark::ui::detail
