#pragma once

// Known finding, reported to the toolkit: a PKCS#12 file or an encrypted PKCS#8 key names its own
// PBKDF2 / PKCS#12-PBE iteration count (and its MAC's), and the loaders spend that many rounds
// before anything is refused; a count of 2^31 keeps a page busy for minutes. Until the loaders
// refuse such counts, the fuzz targets pass over inputs whose visible counts exceed
// MAX_ITERATIONS, so that the fuzzer keeps exploring the rest instead of timing out on this one.

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/ossl.h"

namespace quillmark::fuzz {

// Far above what any exporter writes (OpenSSL 2048, Windows 2000 to 10000, others 600000).
inline constexpr long MAX_ITERATIONS = 1'000'000;

inline void free_safebags(STACK_OF(PKCS12_SAFEBAG) * bags) {
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
inline void free_pkcs7s(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
inline void free_pem_text(char* text) { OPENSSL_free(text); }
inline void free_pem_body(unsigned char* body) { OPENSSL_free(body); }

using Pbe2Param = ossl::Ptr<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2Param = ossl::Ptr<PBKDF2PARAM, PBKDF2PARAM_free>;
using PbeParam = ossl::Ptr<PBEPARAM, PBEPARAM_free>;
using SafeBags = ossl::Ptr<STACK_OF(PKCS12_SAFEBAG), free_safebags>;
using AuthSafes = ossl::Ptr<STACK_OF(PKCS7), free_pkcs7s>;
using PemText = ossl::Ptr<char, free_pem_text>;
using PemBody = ossl::Ptr<unsigned char, free_pem_body>;

inline bool count_ok(const ASN1_INTEGER* iter) {
  if (iter == nullptr) return true;
  long value = ASN1_INTEGER_get(iter);
  return value >= 0 && value <= MAX_ITERATIONS;
}

// algorithm_bounded is false when `algorithm` is a password-based scheme whose count is too high.
inline bool algorithm_bounded(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return true;
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, algorithm);
  if (param_type != V_ASN1_SEQUENCE) return true;
  ASN1_TYPE* type = algorithm->parameter;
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
  PbeParam pbe(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), type)));
  return !pbe || count_ok(pbe->iter);
}

inline bool bags_bounded(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  for (int i = 0; bags != nullptr && i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags, i));
    if (shrouded == nullptr) continue;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(shrouded, &algorithm, nullptr);
    if (!algorithm_bounded(algorithm)) return false;
  }
  return true;
}

// pkcs12_bounded is false for a DER PKCS#12 file whose MAC, encrypted parts or shrouded keys
// (those readable without a passphrase) ask for more than MAX_ITERATIONS rounds.
inline bool pkcs12_bounded(std::span<const std::uint8_t> data) {
  ossl::ClearErrorsOnReturn clean;
  const unsigned char* p = data.data();
  ossl::Pkcs12 file(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!file) return true;
  const ASN1_INTEGER* mac_iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, file.get());
  if (!count_ok(mac_iter)) return false;
  AuthSafes safes(PKCS12_unpack_authsafes(file.get()));
  bool ok = true;
  for (int i = 0; ok && safes && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    const int nid = OBJ_obj2nid(safe->type);
    if (nid == NID_pkcs7_encrypted && safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr) {
      ok = algorithm_bounded(safe->d.encrypted->enc_data->algorithm);
    } else if (nid == NID_pkcs7_data) {
      SafeBags bags(PKCS12_unpack_p7data(safe));
      ok = bags_bounded(bags.get());
    }
  }
  return ok;
}

// pkcs8_bounded is false for an encrypted PKCS#8 key, DER or any PEM block of `data`, whose
// scheme asks for more than MAX_ITERATIONS rounds.
inline bool pkcs8_bounded(std::span<const std::uint8_t> data) {
  ossl::ClearErrorsOnReturn clean;
  auto der_ok = [](const unsigned char* p, long size) {
    ossl::Sig sig(d2i_X509_SIG(nullptr, &p, size));
    if (!sig) return true;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    return algorithm_bounded(algorithm);
  };
  if (!der_ok(data.data(), static_cast<long>(data.size()))) return false;
  ossl::Bio in = ossl::mem_bio(data);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long length = 0;
    const bool read = PEM_read_bio(in.get(), &name, &header, &body, &length) == 1;
    PemText name_owner(name);
    PemText header_owner(header);
    PemBody body_owner(body);
    if (!read) return true;
    if (!der_ok(body, length)) return false;
  }
}

}  // namespace quillmark::fuzz
