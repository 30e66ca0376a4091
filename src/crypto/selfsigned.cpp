/*
 * Builds a self-signed X.509 certificate from a private key and a SelfSignedRequest, throwing
 * Error on refused input or a failing OpenSSL call. generate_self_signed checks the validity span,
 * then fills the certificate in order: version, a fresh random serial from random_serial, the same
 * name as subject and issuer, the public key, the validity times and the extensions, each added
 * through add_extension. Signing comes last, after every field and extension is in place. OpenSSL
 * objects are held in ossl::Ptr wrappers, so an exception at any step frees what was built.
 */
#include "crypto/selfsigned.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdint>
#include <ctime>

#include "error.h"

namespace quillmark::crypto {
namespace {

using BasicConstraints = ossl::Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
// Frees each object on the stack and then the stack itself, so ObjectStack owns the pushed OIDs as
// well as the container.
inline void free_object_stack(STACK_OF(ASN1_OBJECT) * s) {
  sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free);
}
using ObjectStack = ossl::Ptr<STACK_OF(ASN1_OBJECT), free_object_stack>;

// How far not before lies behind the time of the call, to absorb clock skew between machines.
constexpr long kBackdateSeconds = 5 * 60;
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
// 9999-12-31T23:59:59Z, the last instant a GeneralizedTime of RFC 5280 can hold.
constexpr std::int64_t kLastRepresentable = 253402300799;

[[noreturn]] void throw_crypto(const std::string& fallback) {
  throw Error(ErrorKind::CryptoError, ossl::last_error_text(fallback));
}

// random_serial returns 16 bytes of the secure random source shifted right by one bit: a positive
// integer below 2^127 whose DER INTEGER is never negative nor longer than 16 bytes. Zero, which
// is not positive, is drawn again.
ossl::Asn1Integer random_serial() {
  for (;;) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw_crypto("the random source failed");
    // BN_bin2bn reads the 16 bytes as an unsigned big-endian number.
    ossl::BigNum number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    // Halving clears the top bit, so the first byte is below 0x80 and DER needs no extra sign
    // byte.
    if (!number || BN_rshift1(number.get(), number.get()) != 1) throw_crypto("out of memory");
    // All 16 bytes would have to be zero, or only the lowest bit set, for this to loop again.
    if (BN_is_zero(number.get())) continue;
    ossl::Asn1Integer serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    if (!serial) throw_crypto("out of memory");
    return serial;
  }
}

void add_extension(X509* cert, int nid, bool critical, void* value) {
  ossl::Extension extension(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    throw_crypto("could not encode extension");
  }
}

}  // namespace

ossl::Cert generate_self_signed(const EVP_PKEY& private_key, const SelfSignedRequest& request) {
  // Rejected before the time arithmetic so a negative span cannot produce a not-after earlier than
  // now.
  if (request.days_valid < 0) {
    throw Error(ErrorKind::InvalidArgument,
                "days_valid must not be negative: " + std::to_string(request.days_valid));
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The product is computed in 64 bits; for example, 365 days adds 31,536,000 seconds to now.
  if (now + request.days_valid * kSecondsPerDay > kLastRepresentable) {
    throw Error(ErrorKind::InvalidArgument,
                "days_valid is too large: the certificate would end after the year 9999: " +
                    std::to_string(request.days_valid));
  }
  ossl::ClearErrorsOnReturn clear;
  ossl::Name name = build_subject(request.subject);

  ossl::Cert cert(X509_new());
  // The version field counts from zero, so 2 marks an X.509 version 3 certificate, which the
  // extensions need.
  if (!cert || X509_set_version(cert.get(), 2) != 1) throw_crypto("could not build certificate");
  ossl::Asn1Integer serial = random_serial();
  if (X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      X509_set_pubkey(cert.get(), const_cast<EVP_PKEY*>(&private_key)) != 1) {
    throw_crypto("could not build certificate");
  }

  // ASN1_TIME_adj writes UTCTime for the years 1950-2049 and GeneralizedTime otherwise.
  const auto when = static_cast<time_t>(now);
  // Not before is now minus 300 seconds.
  ossl::Asn1Time not_before(ASN1_TIME_adj(nullptr, when, 0, -kBackdateSeconds));
  // Not after is now plus days_valid whole days, for example 365 days later at the same second.
  ossl::Asn1Time not_after(ASN1_TIME_adj(nullptr, when, request.days_valid, 0));
  // The set1 calls copy the times, so the local Asn1Time wrappers still free their own objects.
  if (!not_before || !not_after || X509_set1_notBefore(cert.get(), not_before.get()) != 1 ||
      X509_set1_notAfter(cert.get(), not_after.get()) != 1) {
    throw_crypto("could not set the validity period");
  }

  if (!request.sans.empty()) {
    ossl::GeneralNames names = build_san(request.sans);
    // build_san can return an empty stack; no SAN extension is written then.
    if (sk_GENERAL_NAME_num(names.get()) > 0) {
      add_extension(cert.get(), NID_subject_alt_name, false, names.get());
    }
  }
  ObjectStack purposes(sk_ASN1_OBJECT_new_null());
  if (!purposes) throw_crypto("out of memory");
  for (const std::string& entry : request.ekus) {
    for (const EkuName& eku : EKU_MAP) {
      if (eku.short_name != entry) continue;
      // The EKU's dotted OID text is parsed in numeric-only mode (the 1) rather than as a name.
      ossl::Asn1Object purpose(OBJ_txt2obj(std::string(eku.oid).c_str(), 1));
      // After a successful push the stack owns the object, so release() keeps the wrapper from
      // freeing it a second time.
      if (!purpose || sk_ASN1_OBJECT_push(purposes.get(), purpose.get()) <= 0) {
        throw_crypto("out of memory");
      }
      (void)purpose.release();
    }
  }
  // An empty or wholly unknown ekus list leaves the certificate without an EKU extension.
  if (sk_ASN1_OBJECT_num(purposes.get()) > 0) {
    add_extension(cert.get(), NID_ext_key_usage, false, purposes.get());
  }
  BasicConstraints constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) throw_crypto("out of memory");
  // 0xFF is the DER encoding of BOOLEAN TRUE; pathlen is left unset.
  constraints->ca = request.is_ca ? 0xFF : 0;
  add_extension(cert.get(), NID_basic_constraints, true, constraints.get());

  const EVP_MD* digest = choose_digest(private_key, request.hash_alg);
  // The same key both provides the public key and signs, which makes the certificate self-signed.
  if (X509_sign(cert.get(), const_cast<EVP_PKEY*>(&private_key), digest) <= 0) {
    throw_crypto("could not sign certificate");
  }
  return cert;
}

}  // namespace quillmark::crypto
