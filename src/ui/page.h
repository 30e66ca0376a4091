#pragma once

// Rendering of page templates inside the shared layout.

#include <ctemplate/template.h>

#include <string>
#include <string_view>

#include "ui/form.h"

namespace quillmark::ui {

// Page is one page to render: `template_name` (e.g. "index.html") inside "base.html".
// Values for the page template go into dict(); sections into dict().AddSectionDictionary().
class Page {
 public:
  // `nav` names the navigation entry to mark as current ("index", "keygen", ...).
  Page(std::string_view template_name, std::string_view title, std::string_view nav);

  ctemplate::TemplateDictionary& dict() { return *content_; }

  // error shows `message` in the page's error banner.
  void error(std::string_view message);

  // render expands the page; throws std::runtime_error when a template is missing.
  std::string render() const;

 private:
  ctemplate::TemplateDictionary root_;
  ctemplate::TemplateDictionary* content_;
};

// send_page answers 200 with the rendered page.
void send_page(Response& res, const Page& page);

// set_text sets a page variable from text (escaped by the template).
inline void set_text(ctemplate::TemplateDictionary& dict, std::string_view key, std::string_view value) {
  dict.SetValue(ctemplate::TemplateString(key.data(), key.size()),
                ctemplate::TemplateString(value.data(), value.size()));
}

// load_templates puts every embedded template into ctemplate's cache (once per process).
void load_templates();

// error_page_html returns the standard page for an HTTP error status, in the app's look.
std::string error_page_html(int status);

}  // namespace quillmark::ui
