/*
 * Lists the certification authorities on index.html: each CA from cas::list_cas fills one CA row,
 * and an empty list shows NO_CAS.
 */
#include "cas.h"
#include "ui/page.h"
#include "ui/pages.h"

namespace quillmark::ui {

void index(const Request&, Response& res) {
  Page page("index.html", "Certification authorities", "index");
  const auto cas = cas::list_cas();
  if (cas.empty()) page.dict().ShowSection("NO_CAS");
  for (const auto& ca : cas) {
    auto* row = page.dict().AddSectionDictionary("CA");
    set_text(*row, "name", ca.name);
    set_text(*row, "role", ca.role);
    set_text(*row, "base_url", ca.base_url);
    // Missing optional fields become empty text, so each row sets every key.
    set_text(*row, "domain", ca.domain.value_or(""));
    set_text(*row, "parent", ca.parent.value_or(""));
    set_text(*row, "description", ca.description.value_or(""));
  }
  send_page(res, page);
}

}  // namespace quillmark::ui
