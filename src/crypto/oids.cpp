#include "crypto/oids.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <mutex>

namespace quillmark::crypto::detail {
namespace {

struct MicrosoftOid {
  const char* oid;
  const char* short_name;
  const char* long_name;
};

// Object identifiers of AD CS that OpenSSL 3.0 does not know. An entry that a newer OpenSSL
// already names keeps that name.
constexpr MicrosoftOid kMicrosoftOids[] = {
    {"1.3.6.1.4.1.311.20.2", "msCertificateTemplateName", "Microsoft Certificate Template Name"},
    {"1.3.6.1.4.1.311.21.7", "msCertificateTemplate", "Microsoft Certificate Template Information"},
    {"1.3.6.1.4.1.311.21.10", "msApplicationPolicies", "Microsoft Application Policies"},
    {"1.3.6.1.4.1.311.25.2", "msNtdsCaSecurityExt", "Microsoft NTDS CA Security Extension"},
    {"1.3.6.1.4.1.311.25.2.1", "msNtdsObjectSid", "Microsoft NTDS Object SID"},
    {"1.3.6.1.4.1.311.21.1", "msCAVersion", "Microsoft CA Version"},
    {"1.3.6.1.4.1.311.21.2", "msPreviousCACertHash", "Microsoft Previous CA Certificate Hash"},
    {"1.3.6.1.4.1.311.20.2.1", "msEnrollmentAgent", "Microsoft Certificate Request Agent"},
    {"1.3.6.1.4.1.311.21.5", "msCAExchange", "Microsoft Private Key Archival"},
    {"1.3.6.1.4.1.311.21.6", "msKeyRecoveryAgent", "Microsoft Key Recovery Agent"},
    {"1.3.6.1.4.1.311.10.3.4.1", "msEFSRecovery", "Microsoft EFS File Recovery"},
    {"1.3.6.1.4.1.311.10.3.12", "msDocumentSigning", "Microsoft Document Signing"},
    {"1.3.6.1.4.1.311.21.19", "msDsEmailReplication",
     "Microsoft Directory Service Email Replication"},
};

void register_all() {
  for (const MicrosoftOid& entry : kMicrosoftOids) {
    if (OBJ_txt2nid(entry.oid) != NID_undef) continue;
    // A clash with a name OpenSSL already uses leaves the OID shown in dotted form.
    OBJ_create(entry.oid, entry.short_name, entry.long_name);
  }
  ERR_clear_error();
}

}  // namespace

void register_microsoft_oids() {
  static std::once_flag once;
  std::call_once(once, register_all);
}

}  // namespace quillmark::crypto::detail
