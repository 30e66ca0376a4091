#pragma once

#include <httplib.h>

#include <memory>
#include <string>

namespace quillmark::ui {

// The address the server listens on; the request checks against DNS rebinding use it.
struct AppOptions {
  std::string host = "127.0.0.1";
  int port = 9988;
};

// create_app seeds an empty CA inventory, starts the monitor's background scanner (errors of
// both are ignored), and returns the server with every route registered; it does not listen.
std::unique_ptr<httplib::Server> create_app(const AppOptions& options);

// REQUEST_BODY_CAP is the largest request body accepted (64 MiB); larger ones get 413.
inline constexpr std::size_t REQUEST_BODY_CAP = 67108864;

}  // namespace quillmark::ui
