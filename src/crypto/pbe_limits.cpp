/*
 * Checks the key-derivation iteration counts that a PKCS#12 file or a password-based algorithm
 * identifier declares, before any derivation runs. pkcs12_within_limit checks the MAC count first,
 * then walks the authenticated safes. For an encrypted safe it checks the safe's algorithm with
 * algorithm_within_limit; for a plain data safe it unpacks the bags and checks the algorithm of
 * each shrouded key. algorithm_within_limit decodes PBES2 down to its PBKDF2 parameters and reads
 * any other sequence parameter as a PBEPARAM. Anything that does not decode passes; only a count
 * that decodes and lies outside 0 to MAX_KDF_ITERATIONS refuses.
 */
#include "crypto/pbe_limits.h"

#include "crypto/ossl.h"

namespace quillmark::crypto::detail {
namespace {

void free_safebags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
void free_pkcs7s(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }

using Pbe2Param = ossl::Ptr<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2Param = ossl::Ptr<PBKDF2PARAM, PBKDF2PARAM_free>;
using PbeParam = ossl::Ptr<PBEPARAM, PBEPARAM_free>;
using SafeBags = ossl::Ptr<STACK_OF(PKCS12_SAFEBAG), free_safebags>;
using AuthSafes = ossl::Ptr<STACK_OF(PKCS7), free_pkcs7s>;

// A missing count passes. A value too large for a long comes back as -1 and fails the lower bound.
bool count_ok(const ASN1_INTEGER* iterations) {
  if (iterations == nullptr) return true;
  const long value = ASN1_INTEGER_get(iterations);
  return value >= 0 && value <= MAX_KDF_ITERATIONS;
}

bool bags_within_limit(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  for (int i = 0; bags != nullptr && i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags, i));
    if (shrouded == nullptr) continue;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(shrouded, &algorithm, nullptr);
    if (!algorithm_within_limit(algorithm)) return false;
  }
  return true;
}

}  // namespace

bool algorithm_within_limit(const X509_ALGOR* algorithm) {
  // Failed decodes below leave errors on the queue, and this clears them on every return so the
  // caller sees none.
  ossl::ClearErrorsOnReturn clean;
  if (algorithm == nullptr) return true;
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, algorithm);
  // Only a sequence parameter can carry an iteration count, so an absent or NULL parameter passes.
  if (param_type != V_ASN1_SEQUENCE) return true;
  const ASN1_TYPE* type = algorithm->parameter;
  if (OBJ_obj2nid(oid) == NID_pbes2) {
    Pbe2Param pbe2(static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), type)));
    if (!pbe2 || pbe2->keyfunc == nullptr || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2 ||
        pbe2->keyfunc->parameter == nullptr || pbe2->keyfunc->parameter->type != V_ASN1_SEQUENCE) {
      return true;
    }
    Pbkdf2Param kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    return !kdf || count_ok(kdf->iter);
  }
  // Any other scheme is read as a PKCS#5/PKCS#12 PBEPARAM. For example, a PKCS#12 PBE with
  // 2,000,000 iterations is refused.
  PbeParam pbe(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), type)));
  return !pbe || count_ok(pbe->iter);
}

bool pkcs12_within_limit(const PKCS12& file) {
  ossl::ClearErrorsOnReturn clean;
  const ASN1_INTEGER* mac_iterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iterations, &file);
  if (!count_ok(mac_iterations)) return false;
  AuthSafes safes(PKCS12_unpack_authsafes(&file));
  for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    const int nid = OBJ_obj2nid(safe->type);
    // Without the passphrase, only the algorithm identifier of an encrypted safe can be read.
    if (nid == NID_pkcs7_encrypted && safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr) {
      if (!algorithm_within_limit(safe->d.encrypted->enc_data->algorithm)) return false;
    } else if (nid == NID_pkcs7_data) {
      // A plain data safe is unpacked so that the algorithms of its shrouded keys can be checked.
      SafeBags bags(PKCS12_unpack_p7data(safe));
      if (!bags_within_limit(bags.get())) return false;
    }
  }
  return true;
}

}  // namespace quillmark::crypto::detail
