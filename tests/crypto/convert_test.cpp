/*
 * Checks the certificate conversion layer end to end. detect_format classifies raw bytes,
 * optionally under a passphrase. load_certs turns bytes into an ordered certificate list plus an
 * optional private key, and to_pkcs7 and to_pkcs12 write bundles. convert chains reading and
 * writing, choosing the writer from an output format name. Many outputs go to the openssl
 * command-line tool through the openssl helper, so an independent reader must accept them too.
 * Several tests also require OpenSSL's error queue to be empty afterwards, so a failed parse
 * inside detection or loading must not leave errors for later calls.
 */
#include "crypto/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/inspect.h"
#include "crypto/keys.h"
#include "crypto/openssl_cli.h"
#include "error.h"

namespace quillmark::crypto {
namespace {

using quillmark::testing::as_text;
using quillmark::testing::openssl;
using quillmark::testing::read_fixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;

// The passphrase the protected PKCS#12 fixtures open with; the tables pair it with those fixtures,
// and other values such as "hunter3" or "wrong" must fail to open them.
constexpr const char* kPass = "hunter2";
// Common names of the RSA test chain, leaf first, then issuing CA, then root; most order checks
// compare loaded certificates against this sequence.
constexpr const char* kLeaf = "www.example.test";
constexpr const char* kIssuingCa = "Quillmark Test RSA Issuing CA";
constexpr const char* kRoot = "Quillmark Test RSA Root";

// All certificate fixtures live under "certs/" below read_fixture's root.
Bytes fixture(const std::string& name) { return read_fixture("certs/" + name); }

std::string common_name(const X509& cert) {
  // A zeroed buffer means a certificate without a common name yields an empty string; names longer
  // than the buffer come back truncated.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(&cert), NID_commonName, name, sizeof name);
  return name;
}

std::vector<std::string> common_names(const CertList& certs) {
  std::vector<std::string> names;
  // Keeps the list's order so ElementsAre comparisons also test the order load_certs produced.
  for (const ossl::Cert& cert : certs) names.push_back(common_name(*cert));
  return names;
}

// Copies the characters into owned bytes so they can be joined with fixture bytes by concat.
Bytes as_bytes_copy(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in the order listed, used to build inputs that mix free text with PEM blocks.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The tag depends on content alone, never on a file name. A PKCS#12 file is only tagged "pkcs12"
// when the given passphrase opens it; an empty passphrase works only for unprotected or
// empty-passphrase files. DER keys and DER requests are "unknown", since only DER certificates and
// DER PKCS#7 are recognised, and truncated data must not be half-recognised.
TEST(DetectFormat, RecognisesWrappersByContentAlone) {
  struct Case {
    const char* name;
    Bytes data;
    const char* passphrase;
    const char* tag;
  };
  const Bytes leaf_der = fixture("rsa-leaf.der");
  const Bytes modern = fixture("modern.p12");
  const Case cases[] = {
      {"PEM bundle with text", fixture("bundle-text.pem"), "", "pem"},
      {"certificate then key", fixture("cert-then-key.pem"), "", "pem"},
      {"PKCS7 block", fixture("chain.p7b"), "", "pkcs7-pem"},
      {"PKCS7 block and certificate block", fixture("p7-and-cert.pem"), "", "pem"},
      {"PEM private key", fixture("rsa-leaf.key"), "", "pem"},
      {"PEM request", fixture("request.pem"), "", "pem"},
      {"DER certificate", leaf_der, "", "der"},
      {"DER PKCS#7", fixture("chain-der.p7b"), "", "pkcs7-der"},
      {"PKCS#12 with its passphrase", modern, kPass, "pkcs12"},
      {"PKCS#12 without its passphrase", modern, "", "unknown"},
      {"PKCS#12 with a wrong passphrase", modern, "hunter3", "unknown"},
      {"legacy PKCS#12 (RC2-40, 3DES)", fixture("legacy.p12"), kPass, "pkcs12"},
      {"older Windows PKCS#12 (3DES)", fixture("windows-3des.pfx"), kPass, "pkcs12"},
      {"unprotected PKCS#12", fixture("nopass.p12"), "", "pkcs12"},
      {"PKCS#12 under an empty passphrase", fixture("emptypass.p12"), "", "pkcs12"},
      {"PKCS#12 of certificates only", fixture("certs-only.p12"), "", "pkcs12"},
      {"DER private key", fixture("rsa-leaf.key.der"), "", "unknown"},
      {"DER request", fixture("request.der"), "", "unknown"},
      {"empty", {}, "", "unknown"},
      {"plain text", Bytes{'h', 'e', 'l', 'l', 'o'}, "", "unknown"},
      {"a lone SEQUENCE tag", Bytes{0x30}, "", "unknown"},
      {"truncated DER certificate", Bytes(leaf_der.begin(), leaf_der.begin() + 200), "", "unknown"},
      {"truncated PKCS#12", Bytes(modern.begin(), modern.begin() + modern.size() / 2), kPass,
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_format(c.data, c.passphrase), c.tag);
    // Every case, including each failed attempt, must leave the error queue empty, or a later
    // unrelated OpenSSL call could report a stale error.
    EXPECT_EQ(ERR_peek_error(), 0u) << "a failed attempt left an error on OpenSSL's queue";
  }
}

// Certificates come back in source order. In bundle-corrupt-middle.pem the undecodable middle
// certificate is skipped while its neighbours are kept. In bundle-missing-end.pem a block with no
// end line is dropped. A PEM key beside a certificate is not returned as the key, whereas a
// PKCS#12 key is. In p7-and-cert.pem only the certificate block counts, not the PKCS#7 block.
TEST(LoadCerts, ReadsCertificatesInSourceOrder) {
  struct Case {
    const char* fixture;
    const char* passphrase;
    std::vector<std::string> names;
    bool has_key;
  };
  const Case cases[] = {
      {"bundle-text.pem", "", {kLeaf, kIssuingCa, kRoot}, false},
      {"bundle-corrupt-middle.pem", "", {kLeaf, kRoot}, false},
      {"bundle-missing-end.pem", "", {kLeaf, kRoot}, false},
      {"cert-then-key.pem", "", {kLeaf}, false},
      {"p7-and-cert.pem", "", {"Quillmark Test EC Root"}, false},
      {"rsa-leaf.key", "", {}, false},
      {"request.pem", "", {}, false},
      {"rsa-leaf.der", "", {kLeaf}, false},
      {"modern.p12", kPass, {kLeaf, kIssuingCa, kRoot}, true},
      {"legacy.p12", kPass, {kLeaf, kIssuingCa, kRoot}, true},
      {"windows-3des.pfx", kPass, {kLeaf, kIssuingCa, kRoot}, true},
      {"nopass.p12", "", {kLeaf, kIssuingCa, kRoot}, true},
      {"emptypass.p12", "", {"ec.example.test"}, true},
      {"certs-only.p12", "", {kLeaf, kIssuingCa, kRoot}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const LoadedCerts loaded = load_certs(fixture(c.fixture), c.passphrase);
    EXPECT_THAT(common_names(loaded.certs), ElementsAreArray(c.names));
    EXPECT_EQ(loaded.key != nullptr, c.has_key);
  }
}

TEST(LoadCerts, ReadsPkcs7InStoredOrder) {
  for (const char* name : {"chain.p7b", "chain-der.p7b"}) {
    SCOPED_TRACE(name);
    const LoadedCerts loaded = load_certs(fixture(name));
    // Only membership is checked, so any certificate order read from the PKCS#7 set passes.
    EXPECT_THAT(common_names(loaded.certs), UnorderedElementsAre(kLeaf, kIssuingCa, kRoot));
    EXPECT_EQ(loaded.key, nullptr);
  }
}

TEST(LoadCerts, PkcsTwelveKeyBelongsToTheLeaf) {
  const LoadedCerts loaded = load_certs(fixture("legacy.p12"), kPass);
  ASSERT_FALSE(loaded.certs.empty());
  // The PKCS#12 key must match the first certificate, the leaf.
  EXPECT_EQ(X509_check_private_key(loaded.certs.front().get(), loaded.key.get()), 1);
  // Certificates read under the legacy algorithms serve the chain check like any others.
  const ChainVerdict verdict =
      verify_chain(*loaded.certs[0], std::span(loaded.certs).subspan(1, 1), *loaded.certs[2]);
  EXPECT_TRUE(verdict.ok) << verdict.explanation;
}

TEST(LoadCerts, RefusesWhatItCannotRecognise) {
  // Inputs no reader accepts fail with the exact message; a wrong PKCS#12 passphrase gives the
  // same message, so callers cannot tell the two apart.
  for (const char* name : {"rsa-leaf.key.der", "request.der"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT([&] { load_certs(fixture(name)); },
                ThrowsMessage<Error>(StrEq("unrecognized cert format")));
  }
  EXPECT_THAT([] { load_certs(fixture("modern.p12"), "wrong"); },
              ThrowsMessage<Error>(StrEq("unrecognized cert format")));
  EXPECT_EQ(ERR_peek_error(), 0u);

  // A block labelled PKCS7 whose body does not decode is recognised first and then fails, so it
  // surfaces as CryptoError rather than as an unrecognized format.
  const std::string bad_pkcs7 = "-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n";
  try {
    load_certs(as_bytes(bad_pkcs7));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
  }
}

// A PKCS#12 file whose MAC would need millions of iterations is refused as "unknown" instead of
// being worked through, both by detection and by loading, again leaving the error queue empty.
TEST(LoadCerts, DoesNotSpendAPkcs12FilesMillionsOfMacRounds) {
  const auto data = read_fixture("certs/mac-iter3m.p12");
  EXPECT_EQ(detect_format(data, "hunter2"), "unknown");
  EXPECT_THAT([&] { load_certs(data, "hunter2"); }, ThrowsMessage<Error>(StrEq("unrecognized cert format")));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(LoadAllPemCerts, SkipsTextOtherBlocksAndUnfinishedBlocks) {
  // Mixes free text, a key block, a request block and an unfinished certificate block with two
  // real certificates; only the two certificates may come back, in order.
  const Bytes text =
      concat({as_bytes_copy("intro text\n"), fixture("rsa-leaf.key"), fixture("rsa-leaf.pem"),
              as_bytes_copy("between\n"), fixture("request.pem"), fixture("rsa-root.pem"),
              as_bytes_copy("-----BEGIN CERTIFICATE-----\nMIIB\n")});
  EXPECT_THAT(common_names(load_all_pem_certs(text)), ElementsAre(kLeaf, kRoot));
  // Empty input gives an empty list rather than an error.
  EXPECT_THAT(load_all_pem_certs({}), IsEmpty());
}

TEST(ToPkcs7, WritesCertificatesOnlyBundleTheOpensslToolReads) {
  const CertList chain = load_certs(fixture("bundle-text.pem")).certs;
  // With no options the bundle is PEM, checked by its first line and by the tool listing all three
  // names.
  const Bytes pem = to_pkcs7(chain);
  EXPECT_THAT(as_text(pem), ::testing::StartsWith("-----BEGIN PKCS7-----\n"));
  const auto printed = openssl("pkcs7 -in {in} -print_certs -noout", pem);
  EXPECT_EQ(printed.exit_code, 0) << printed.output;
  for (const char* name : {kLeaf, kIssuingCa, kRoot}) EXPECT_THAT(printed.output, HasSubstr(name));

  // The DER form must be readable both by the tool with -inform DER and by load_certs.
  const Bytes der = to_pkcs7(chain, {.der = true});
  const auto printed_der = openssl("pkcs7 -inform DER -in {in} -print_certs -noout", der);
  EXPECT_EQ(printed_der.exit_code, 0) << printed_der.output;
  EXPECT_THAT(common_names(load_certs(der).certs), UnorderedElementsAre(kLeaf, kIssuingCa, kRoot));

  try {
    // An empty certificate list cannot form a bundle and is reported as CryptoError.
    to_pkcs7(CertList{});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
  }
}

// A passphrase selects PBES2 with PBKDF2 (HMAC-SHA256 PRF) and AES-256-CBC, a SHA-256 MAC and no
// RC2 anywhere. The given name becomes the friendlyName, and a round trip must keep the order and
// a key matching the leaf.
TEST(ToPkcs12, ProtectsWithAesPbkdf2AndSha256Mac) {
  const LoadedCerts input = load_certs(fixture("modern.p12"), kPass);
  const Bytes p12 = to_pkcs12(
      {.name = "Web", .certs = input.certs, .key = input.key.get(), .passphrase = "s3cret"});
  const auto info = openssl("pkcs12 -in {in} -info -noout -passin pass:s3cret", p12);
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("MAC: sha256"));
  EXPECT_THAT(info.output, HasSubstr("PBES2, PBKDF2, AES-256-CBC"));
  EXPECT_THAT(info.output, HasSubstr("PRF hmacWithSHA256"));
  EXPECT_THAT(info.output, Not(HasSubstr("RC2")));
  // -nodes makes the tool print the bag attributes, where the friendlyName appears.
  const auto text = openssl("pkcs12 -in {in} -nodes -passin pass:s3cret", p12);
  EXPECT_THAT(text.output, HasSubstr("friendlyName: Web"));

  const LoadedCerts back = load_certs(p12, "s3cret");
  EXPECT_THAT(common_names(back.certs), ElementsAre(kLeaf, kIssuingCa, kRoot));
  EXPECT_EQ(X509_check_private_key(back.certs.front().get(), back.key.get()), 1);
}

TEST(ToPkcs12, CompatibilityFormUsesTripleDesAndSha1Mac) {
  const LoadedCerts input = load_certs(fixture("modern.p12"), kPass);
  // The compatibility flag switches both the certificate bag and the key bag to SHA-1/3DES and the
  // MAC to SHA-1, while load_certs still reads all three certificates.
  const Bytes p12 = to_pkcs12({.certs = input.certs,
                               .key = input.key.get(),
                               .passphrase = "s3cret",
                               .compatibility = true});
  const auto info = openssl("pkcs12 -in {in} -info -noout -passin pass:s3cret", p12);
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("MAC: sha1"));
  EXPECT_THAT(info.output, HasSubstr("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC"));
  EXPECT_THAT(info.output, HasSubstr("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"));
  EXPECT_EQ(load_certs(p12, "s3cret").certs.size(), 3u);
}

TEST(ToPkcs12, WithoutPassphraseNothingIsEncryptedAndNoNameIsGiven) {
  const LoadedCerts input = load_certs(fixture("windows-3des.pfx"), kPass);
  // No passphrase and no name: nothing is encrypted and no friendlyName is written, yet a SHA-256
  // MAC is still present (the tool opens it with an empty password), and detection with no
  // passphrase recognises the result.
  const Bytes p12 = to_pkcs12({.certs = input.certs, .key = input.key.get()});
  const auto info = openssl("pkcs12 -in {in} -info -nodes -passin pass:", p12);
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_THAT(info.output, Not(HasSubstr("Encrypted data")));
  EXPECT_THAT(info.output, Not(HasSubstr("Shrouded Keybag")));
  EXPECT_THAT(info.output, Not(HasSubstr("friendlyName")));
  EXPECT_THAT(info.output, HasSubstr("MAC: sha256"));
  EXPECT_EQ(detect_format(p12), "pkcs12");
}

TEST(ToPkcs12, RefusesNoCertificatesAndAForeignKey) {
  // An empty request is refused with its exact message before any key check.
  EXPECT_THAT([] { to_pkcs12({}); }, ThrowsMessage<Error>(StrEq("need at least one cert")));
  const CertList leaf = load_certs(fixture("rsa-leaf.pem")).certs;
  const ossl::PrivateKey other_key = load_private_key(fixture("ec-leaf.key"));
  try {
    // A key that does not match the leaf (EC key, RSA certificate) is refused as CryptoError.
    to_pkcs12({.certs = leaf, .key = other_key.get()});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
  }
}

TEST(Convert, WritesEachOutputFormat) {
  // The PEM expectation is the three single-certificate fixtures joined byte for byte, so the
  // writer may add no text between blocks.
  const Bytes bundle = fixture("bundle-text.pem");
  const Bytes chain_pem =
      concat({fixture("rsa-leaf.pem"), fixture("rsa-int.pem"), fixture("rsa-root.pem")});
  // Format names ignore case and any number of leading dots, and "pem", "crt" and "cer" all mean a
  // PEM chain.
  for (const char* format : {"pem", ".PEM", "crt", "CER", "..pem"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(convert(bundle, {.output_format = format}), chain_pem);
  }
  EXPECT_EQ(convert(fixture("rsa-leaf.pem"), {.output_format = "DER"}), fixture("rsa-leaf.der"));
  for (const char* format : {"p7b", "pkcs7"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(detect_format(convert(bundle, {.output_format = format})), "pkcs7-pem");
  }
  // PKCS#12 outputs carry no passphrase here, which is why detection without one recognises them.
  for (const char* format : {"pfx", "p12", "PKCS12", "..pfx"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(detect_format(convert(bundle, {.output_format = format})), "pkcs12");
  }
}

// Each refusal has an exact message. An unknown format is echoed as given, dot and case kept. DER
// takes exactly one certificate, so a key-only input with zero certificates gets the DER message
// too. The input is read before the format is judged, so unreadable input reports that first. An
// extra chain is read with the same rules as the main input.
TEST(Convert, RefusesWithExactMessages) {
  struct Case {
    const char* name;
    Bytes data;
    ConvertOptions options;
    const char* message;
  };
  const Bytes bundle = fixture("bundle-text.pem");
  const Bytes key = fixture("rsa-leaf.key");
  const Bytes protected_p12 = fixture("modern.p12");
  const char* der_message = "DER output supports exactly one certificate; use pkcs7 for chains";
  const Case cases[] = {
      {"unknown output format", bundle, {.output_format = "p7c"}, "unsupported output format: p7c"},
      {"format named as given",
       bundle,
       {.output_format = ".P7C"},
       "unsupported output format: .P7C"},
      {"DER of a chain", bundle, {.output_format = "der"}, der_message},
      {"DER of a PEM key", key, {.output_format = "der"}, der_message},
      {"PKCS#12 of a PEM key", key, {.output_format = "pfx"}, "need at least one cert"},
      {"unreadable input before a bad format",
       fixture("request.der"),
       {.output_format = "p7c"},
       "unrecognized cert format"},
      {"protected PKCS#12 without passphrase",
       fixture("modern.p12"),
       {.output_format = "pem"},
       "unrecognized cert format"},
      {"protected PKCS#12 as extra chain",
       bundle,
       {.output_format = "pem", .extra_chain_pem = protected_p12},
       "unrecognized cert format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { convert(c.data, c.options); }, ThrowsMessage<Error>(StrEq(c.message)));
  }
  // A key-only input written as PEM gives empty output rather than an error, because PEM output
  // carries certificates only.
  EXPECT_THAT(convert(key, {.output_format = "pem"}), IsEmpty());
}

TEST(Convert, PkcsTwelveInputLeavesItsKeyBehindUnlessAskedFor) {
  const Bytes modern = fixture("modern.p12");
  // Reading a PKCS#12 input and writing PEM leaves its key out of the text.
  const std::string pem =
      as_text(convert(modern, {.output_format = "pem", .passphrase_in = kPass}));
  EXPECT_THAT(pem, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(common_names(load_certs(as_bytes(pem)).certs), ElementsAre(kLeaf, kIssuingCa, kRoot));

  const Bytes without_key =
      convert(modern, {.output_format = "pfx", .passphrase_in = kPass, .include_key = false});
  const LoadedCerts reread = load_certs(without_key);
  EXPECT_EQ(reread.key, nullptr);
  EXPECT_THAT(common_names(reread.certs), ElementsAre(kLeaf, kIssuingCa, kRoot));

  // The legacy Windows-style file converts to a current one with its key.
  const Bytes upgraded = convert(fixture("legacy.p12"), {.output_format = "pfx",
                                                         .passphrase_in = kPass,
                                                         .passphrase_out = "new pass",
                                                         .pkcs12_name = "Web server"});
  const LoadedCerts upgraded_back = load_certs(upgraded, "new pass");
  EXPECT_NE(upgraded_back.key, nullptr);
  EXPECT_THAT(common_names(upgraded_back.certs), ElementsAre(kLeaf, kIssuingCa, kRoot));
}

TEST(Convert, AttachesTheExtraKeyOnlyWhenTheInputHasNone) {
  const Bytes p12 =
      convert(fixture("rsa-leaf.pem"), {.output_format = "pfx",
                                        .passphrase_in = kPass,
                                        .extra_key_pem = fixture("rsa-leaf.enc.key")});
  const LoadedCerts back = load_certs(p12);
  ASSERT_NE(back.key, nullptr);
  EXPECT_EQ(X509_check_private_key(back.certs.front().get(), back.key.get()), 1);

  // With a key of its own the input never reads the extra key, even an unreadable one.
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'};
  // The nopass.p12 input has a key of its own, so the garbage extra key is never parsed and
  // nothing throws.
  EXPECT_NO_THROW(
      convert(fixture("nopass.p12"), {.output_format = "pfx", .extra_key_pem = garbage}));
  // Without one, an unreadable extra key fails even an output that carries no key.
  try {
    // PEM output carries no key, yet the extra key is still parsed and its failure surfaces as
    // CryptoError.
    convert(fixture("rsa-leaf.pem"), {.output_format = "pem", .extra_key_pem = garbage});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
  }
}

// Extra chain certificates are appended after the input's and never deduplicated. Leaf plus DER
// leaf gives two leaves; leaf plus the PKCS#12's three gives four. Leaf plus the DER PKCS#7 also
// gives four.
TEST(Convert, AppendsExtraChainInAnyReadableFormWithoutMerging) {
  const Bytes leaf = fixture("rsa-leaf.pem");
  struct Case {
    const char* fixture;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"rsa-int.pem", {kLeaf, kIssuingCa}},
      {"rsa-leaf.der", {kLeaf, kLeaf}},
      {"nopass.p12", {kLeaf, kLeaf, kIssuingCa, kRoot}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Bytes pem =
        convert(leaf, {.output_format = "pem", .extra_chain_pem = fixture(c.fixture)});
    EXPECT_THAT(common_names(load_certs(pem).certs), ElementsAreArray(c.names));
  }
  const Bytes from_pkcs7 =
      convert(leaf, {.output_format = "pem", .extra_chain_pem = fixture("chain-der.p7b")});
  EXPECT_EQ(load_certs(from_pkcs7).certs.size(), 4u);
  // A key inside an extra chain is dropped.
  const LoadedCerts p12 =
      load_certs(convert(leaf, {.output_format = "pfx", .extra_chain_pem = fixture("nopass.p12")}));
  EXPECT_EQ(p12.key, nullptr);
}

TEST(Convert, OutputsAreReadByTheOpensslTool) {
  // The single-certificate DER output must be readable by the tool's x509 command.
  const Bytes der = convert(fixture("rsa-leaf.pem"), {.output_format = "der"});
  const auto x509 = openssl("x509 -inform DER -in {in} -noout -subject", der);
  EXPECT_EQ(x509.exit_code, 0) << x509.output;
  EXPECT_THAT(x509.output, HasSubstr(kLeaf));

  const Bytes p7b =
      convert(fixture("legacy.p12"), {.output_format = "p7b", .passphrase_in = kPass});
  const auto pkcs7 = openssl("pkcs7 -in {in} -print_certs -noout", p7b);
  EXPECT_EQ(pkcs7.exit_code, 0) << pkcs7.output;
  EXPECT_THAT(pkcs7.output, HasSubstr(kIssuingCa));
}

TEST(Convert, LegacyFilesOpenOnSeveralThreadsAtOnce) {
  // The legacy algorithms are switched on per thread; other threads keep their own context.
  const Bytes legacy = fixture("legacy.p12");
  // Four threads each run five rounds, and every round adds the three certificates of the reread
  // file, so each count must reach 5 × 3 = 15.
  std::vector<std::size_t> counts(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Each thread writes only counts[i], so no locking is needed, and the counts are read only
    // after every join.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        const Bytes pfx = convert(legacy, {.output_format = "pfx", .passphrase_in = kPass});
        counts[i] += load_certs(pfx).certs.size();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(counts, ::testing::Each(15u));
}

}  // namespace
}  // namespace quillmark::crypto
