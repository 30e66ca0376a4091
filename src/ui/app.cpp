#include "ui/app.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "cas.h"
#include "monitor/scan.h"
#include "ui/assets.h"
#include "ui/page.h"
#include "ui/pages.h"
#include "ui/routes.h"

namespace quillmark::ui {
namespace detail {

// The route table, in registration order.
constexpr Route ROUTE_TABLE[] = {
    {"GET", "/", "index", index},
    {"GET", "/keygen", "keygen_form", keygen_form},
    {"POST", "/keygen", "keygen_submit", keygen_submit},
    {"GET", "/csr", "csr_form", csr_form},
    {"POST", "/csr", "csr_submit", csr_submit},
    {"GET", "/convert", "convert_form", convert_form},
    {"POST", "/convert", "convert_submit", convert_submit},
    {"GET", "/reveal", "reveal", reveal},
    {"GET", "/exports", "exports_list", exports_list},
    {"POST", "/exports/delete", "exports_delete", exports_delete},
    {"GET", "/inspect", "inspect_form", inspect_form},
    {"POST", "/inspect", "inspect_submit", inspect_submit},
    {"GET", "/cas", "cas_list", cas_list},
    {"GET", "/cas/new", "cas_new", cas_new},
    {"GET", "/cas/edit/<name>", "cas_edit", cas_edit},
    {"POST", "/cas/save", "cas_save", cas_save},
    {"POST", "/cas/delete/<name>", "cas_delete", cas_delete},
    {"GET", "/settings", "settings_view", settings_view},
    {"POST", "/settings/portable", "settings_toggle_portable", settings_toggle_portable},
    {"POST", "/settings/clear", "settings_clear_data", settings_clear_data},
    {"GET", "/monitor", "monitor_view", monitor_view},
    {"POST", "/monitor/add", "monitor_add", monitor_add},
    {"POST", "/monitor/scan/<int:endpoint_id>", "monitor_scan", monitor_scan},
    {"POST", "/monitor/snooze/<int:endpoint_id>", "monitor_snooze", monitor_snooze},
    {"POST", "/monitor/delete/<int:endpoint_id>", "monitor_delete", monitor_delete},
    {"POST", "/monitor/scan-all", "monitor_scan_all", monitor_scan_all},
    {"GET", "/cas/test/<name>", "cas_test_form", cas_test_form},
    {"POST", "/cas/test/<name>", "cas_test_run", cas_test_run},
    {"GET", "/cas/submit/<name>", "cas_submit_form", cas_submit_form},
    {"POST", "/cas/submit/<name>", "cas_submit_action", cas_submit_action},
    // Downloads of the monitor page, beside its routes above.
    {"GET", "/monitor/export.csv", "monitor_export_csv", monitor_export_csv},
    {"GET", "/monitor/expiry.ics", "monitor_expiry_ics", monitor_expiry_ics},
};

std::span<const Route> routes() { return ROUTE_TABLE; }

}  // namespace detail

namespace {

using detail::Route;
using HandlerResponse = httplib::Server::HandlerResponse;

// A slow handler (a probe can take 40 s) must not hold up other pages, so every connection gets
// a thread of its own instead of a slot in a fixed pool.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task] {
        (*task)();
        finish();
      }).detach();
    } catch (const std::system_error&) {
      (*task)();  // no thread to be had: serve this connection on the accepting thread
      finish();
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  void finish() {
    std::lock_guard lock(mutex_);
    --active_;
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

bool is_wildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]"; }

std::string bracketed(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// allowed_hosts lists the Host header values that name this server: a page of another site
// that resolves its own name to 127.0.0.1 (DNS rebinding) sends its own name and is refused.
std::set<std::string> allowed_hosts(const AppOptions& options) {
  std::set<std::string> names;
  if (is_loopback(options.host)) names = {"127.0.0.1", "localhost", "[::1]"};
  names.insert(lower(bracketed(options.host)));
  std::set<std::string> hosts;
  for (const auto& name : names) {
    hosts.insert(name + ":" + std::to_string(options.port));
    if (options.port == 80) hosts.insert(name);
  }
  return hosts;
}

std::string route_regex(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    auto open = path.find('<');
    if (open == std::string_view::npos) {
      out += path;
      break;
    }
    out += path.substr(0, open);
    auto close = path.find('>', open);
    std::string_view param = path.substr(open + 1, close - open - 1);
    out += param.rfind("int:", 0) == 0 ? "(\\d+)" : "([^/]+)";
    path = path.substr(close + 1);
  }
  return out;
}

void refuse(Response& res, int status) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(error_page_html(status), "text/html; charset=utf-8");
}

std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

void serve_static(const Request& req, Response& res) {
  const std::string key = "static/" + req.matches[1].str();
  const auto& assets = embedded_assets();
  auto it = assets.find(key);
  if (it == assets.end()) return not_found(res);
  res.set_header("Cache-Control", "no-cache");
  res.set_content(std::string(it->second), content_type_for(key));
}

struct CompiledRoute {
  const Route* route;
  std::regex pattern;
};

}  // namespace

std::unique_ptr<httplib::Server> create_app(const AppOptions& options) {
  auto server = std::make_unique<httplib::Server>();
  load_templates();
  server->set_payload_max_length(REQUEST_BODY_CAP);
  server->new_task_queue = [] { return new ThreadPerConnection; };
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let two instances share a port.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Without it every answer on a kept-alive connection waits ~40 ms for the browser's delayed
    // acknowledgement (Nagle's algorithm).
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  server->set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
  });

  try {
    cas::seed_default_topology();
  } catch (...) {
    // Seeding is a convenience for the first start; the app runs without it.
  }
  try {
    monitor::start_background_scanner();
  } catch (...) {
    // Without the scanner, endpoints are still scanned from the monitor page.
  }

  auto compiled = std::make_shared<std::vector<CompiledRoute>>();
  for (const Route& route : detail::routes()) {
    compiled->push_back({&route, std::regex(route_regex(route.path))});
  }
  compiled->push_back({nullptr, std::regex("/static/(.+)")});

  const std::set<std::string> hosts = allowed_hosts(options);
  const bool check_host = !is_wildcard(options.host);
  server->set_pre_routing_handler([compiled, hosts, check_host](const Request& req, Response& res) {
    const std::string host = lower(req.get_header_value("Host"));
    if (check_host && hosts.count(host) == 0) {
      refuse(res, 403);
      return HandlerResponse::Handled;
    }
    if (req.has_header("Transfer-Encoding")) {
      refuse(res, 411);
      return HandlerResponse::Handled;
    }
    // Changes come only from this application's own pages: a form on another site that posts
    // here carries its own Origin or a cross-site fetch mark. Revealing a file acts too.
    const bool acts = (req.method != "GET" && req.method != "HEAD") || req.path == "/reveal";
    if (acts) {
      const std::string fetch_site = lower(req.get_header_value("Sec-Fetch-Site"));
      const std::string origin = lower(req.get_header_value("Origin"));
      // Our own Referrer-Policy (no-referrer) makes browsers send "Origin: null" even for this
      // app's own forms; such a request counts as ours only when the browser vouches for it.
      const bool vouched_null = origin == "null" && fetch_site == "same-origin";
      const bool foreign_origin = req.has_header("Origin") && origin != "http://" + host && !vouched_null;
      if (foreign_origin || fetch_site == "cross-site" || fetch_site == "same-site") {
        refuse(res, 403);
        return HandlerResponse::Handled;
      }
    }
    std::set<std::string> allowed;
    bool method_matches = false;
    for (const auto& entry : *compiled) {
      if (!std::regex_match(req.path, entry.pattern)) continue;
      const std::string method = entry.route ? entry.route->method : "GET";
      allowed.insert(method);
      if (method == "GET") allowed.insert("HEAD");
      method_matches = method_matches || method == req.method || (method == "GET" && req.method == "HEAD");
    }
    if (!allowed.empty() && !method_matches) {
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      res.set_header("Allow", allow);
      refuse(res, 405);
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });

  server->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(error_page_html(500), "text/html; charset=utf-8");
  });
  server->set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (res.body.empty()) res.set_content(error_page_html(res.status), "text/html; charset=utf-8");
    return HandlerResponse::Handled;
  }));

  for (const auto& entry : *compiled) {
    if (entry.route == nullptr) continue;
    const std::string pattern = route_regex(entry.route->path);
    const detail::Handler handler = entry.route->handler;
    auto call = [handler](const Request& req, Response& res) { handler(req, res); };
    if (std::string_view(entry.route->method) == "GET") {
      server->Get(pattern, call);
    } else {
      server->Post(pattern, call);
    }
  }
  server->Get("/static/(.+)", serve_static);
  return server;
}

}  // namespace quillmark::ui
