#pragma once

namespace quillmark::crypto::detail {

// register_microsoft_oids adds the AD CS object identifiers operators meet (template name and
// information, application policies, the SID extension, ...) to OpenSSL's object table, so they
// show by name. Safe to call any number of times from any thread; the work is done once.
void register_microsoft_oids();

}  // namespace quillmark::crypto::detail
