/*
 * Renders pages by loading the embedded templates into ctemplate's cache once per process, then
 * expanding "base.html" with a root dictionary whose CONTENT include names the page's own
 * template. A Page puts the title and the current navigation marker in the root; handlers fill its
 * content dictionary through dict(). render() expands the whole tree, and send_page wraps the
 * result in a 200 HTML response. error_page_html builds its page as one fixed string, with no
 * templates.
 */
#include "ui/page.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "ui/assets.h"
#include "version.h"

namespace quillmark::ui {

void load_templates() {
  static std::once_flag once;
  // call_once runs the body exactly once, even when several threads build their first Page at the
  // same moment; the other threads wait until it finishes. Only assets under "templates/" are
  // registered, and under the name with that prefix cut off, so "templates/index.html" is cached
  // as "index.html", which is the form Page and render use.
  std::call_once(once, [] {
    constexpr std::string_view prefix = "templates/";
    for (const auto& [path, content] : embedded_assets()) {
      if (path.substr(0, prefix.size()) != prefix) continue;
      std::string_view name = path.substr(prefix.size());
      ctemplate::StringToTemplateCache(ctemplate::TemplateString(name.data(), name.size()),
                                       ctemplate::TemplateString(content.data(), content.size()),
                                       ctemplate::DO_NOT_STRIP);
    }
    // Global values are visible in every dictionary of every template, so each page and the layout
    // can show them without setting them.
    ctemplate::TemplateDictionary::SetGlobalValue("product", PRODUCT);
    ctemplate::TemplateDictionary::SetGlobalValue("version", VERSION);
  });
}

Page::Page(std::string_view template_name, std::string_view title, std::string_view nav)
    : root_("base.html") {
  // base.html and the CONTENT template must already be in the cache when render expands them;
  // after the first call this returns at once.
  load_templates();
  set_text(root_, "title", title);
  // The marker is a variable named "nav_" followed by `nav`, so nav "settings" sets nav_settings
  // to "current" for base.html to test.
  set_text(root_, std::string("nav_") + std::string(nav), "current");
  content_ = root_.AddIncludeDictionary("CONTENT");
  content_->SetFilename(ctemplate::TemplateString(template_name.data(), template_name.size()));
}

void Page::error(std::string_view message) {
  auto* banner = root_.AddSectionDictionary("ERROR");
  set_text(*banner, "error", message);
  // The message goes both to the layout's ERROR banner section and to the content template's own
  // "error" variable, so either template can place it.
  set_text(*content_, "error", message);
}

std::string Page::render() const {
  // Large pages (a monitor of a thousand endpoints is over a megabyte) would otherwise spend most
  // of their time growing the string; start at the largest size seen so far.
  static std::atomic<std::size_t> size_hint{16384};
  std::string out;
  out.reserve(size_hint.load(std::memory_order_relaxed));
  if (!ctemplate::ExpandTemplate("base.html", ctemplate::DO_NOT_STRIP, &root_, &out)) {
    throw std::runtime_error("page template could not be expanded");
  }
  // The hint only grows, to one and an eighth of the largest page so far: a 20000-byte page raises
  // it to 22500. A store lost to another thread only means a later page grows its string again.
  if (out.size() > size_hint.load(std::memory_order_relaxed)) {
    size_hint.store(out.size() + out.size() / 8, std::memory_order_relaxed);
  }
  return out;
}

void send_page(Response& res, const Page& page) {
  res.status = 200;
  res.body = page.render();
  res.set_header("Content-Type", "text/html; charset=utf-8");
}

// Statuses not listed here get "Error" and the generic explanation; 400 has its own reason but
// still takes the default explanation. Every piece of inserted text comes from these switches,
// to_string or PRODUCT.
std::string error_page_html(int status) {
  std::string reason;
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 411: reason = "Length Required"; break;
    case 413: reason = "Request Entity Too Large"; break;
    case 500: reason = "Internal Server Error"; break;
    default: reason = "Error"; break;
  }
  std::string code = std::to_string(status);
  std::string explanation;
  switch (status) {
    case 403: explanation = "This request was refused: it did not come from this application's own pages."; break;
    case 404: explanation = "There is no page at this address."; break;
    case 405: explanation = "This page does not accept that kind of request."; break;
    case 411: explanation = "Request bodies must state their length."; break;
    case 413: explanation = "The upload is larger than the 64 MiB this application accepts."; break;
    case 500: explanation = "Something went wrong while handling this request."; break;
    default: explanation = "The request could not be handled."; break;
  }
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + code + " " + reason + " \xE2\x80\x94 " + PRODUCT + "</title>"
         "<link rel=\"stylesheet\" href=\"/static/quillmark.css\"></head><body>"
         "<header class=\"topbar\"><a class=\"brand\" href=\"/\">" + PRODUCT + "</a></header>"
         "<main class=\"content\"><h1>" + code + " " + reason + "</h1><p>" + explanation +
         "</p><p><a href=\"/\">Back to the home page</a></p></main></body></html>\n";
}

}  // namespace quillmark::ui
