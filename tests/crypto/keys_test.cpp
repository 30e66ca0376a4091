#include "crypto/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/openssl_cli.h"
#include "error.h"

namespace quillmark::crypto {
namespace {

using quillmark::testing::as_text;
using quillmark::testing::openssl;
using quillmark::testing::read_fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr const char* kFixturePass = "fixture pass";

std::string public_text(const EVP_PKEY& key) { return as_text(public_to_pem(key)); }

ErrorKind kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no Error was thrown";
  return ErrorKind::RuntimeError;
}

TEST(Generate, MakesTheAskedKindWithTheRightDefaults) {
  struct Case {
    std::string kind;
    GenerateOptions options;
    std::string want_kind;
    int want_bits;
    std::optional<std::string> want_curve;
  };
  const std::vector<Case> cases = {
      {"RSA", {}, "RSA", 2048, std::nullopt},
      {"rsa", {.bits = 3072, .curve = "P-384"}, "RSA", 3072, std::nullopt},
      // The curve option is not looked at for RSA, even when it names no curve.
      {"rsa", {.bits = 4096, .curve = "no such curve"}, "RSA", 4096, std::nullopt},
      {"ECDSA", {}, "EC", 256, "secp256r1"},
      {"EC", {}, "EC", 256, "secp256r1"},
      {"ec", {.bits = 1, .curve = "P-384"}, "EC", 384, "secp384r1"},
      {"ecdsa", {.bits = 2048, .curve = "P-521"}, "EC", 521, "secp521r1"},
      {"ED", {}, "Ed25519", 256, std::nullopt},
      {"Ed25519", {.bits = 7, .curve = "x"}, "Ed25519", 256, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.options.bits) + " " + c.options.curve);
    ossl::PrivateKey key = generate(c.kind, c.options);
    ASSERT_TRUE(key);
    KeyInfo info = describe(*key);
    EXPECT_EQ(info.kind, c.want_kind);
    EXPECT_EQ(info.bits, c.want_bits);
    EXPECT_EQ(info.curve, c.want_curve);
    EXPECT_EQ(info.public_pem, public_text(*key));
  }
}

TEST(Generate, RsaKeysUseExponent65537AsTheToolSeesIt) {
  ossl::PrivateKey key = generate_rsa();
  auto text = openssl("pkey -in {in} -noout -text", to_pem(*key));
  ASSERT_EQ(text.exit_code, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("Private-Key: (2048 bit, 2 primes)"));
  EXPECT_THAT(text.output, HasSubstr("publicExponent: 65537 (0x10001)"));
}

TEST(Generate, RefusesUnsupportedKindsSizesAndCurves) {
  struct Case {
    std::string kind;
    GenerateOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rsa", {.bits = 1024}, "unsupported RSA key size: 1024; allowed: (2048, 3072, 4096)"},
      {"RSA", {.bits = -2048}, "unsupported RSA key size: -2048; allowed: (2048, 3072, 4096)"},
      {"ec",
       {.curve = "p-384"},
       "unsupported EC curve: p-384; allowed: ['P-256', 'P-384', 'P-521']"},
      {"ec",
       {.curve = "secp256r1"},
       "unsupported EC curve: secp256r1; allowed: ['P-256', 'P-384', 'P-521']"},
      {"ec", {.curve = ""}, "unsupported EC curve: ; allowed: ['P-256', 'P-384', 'P-521']"},
      {"DSA", {}, "unknown key kind: dsa"},
      {"Ed448", {}, "unknown key kind: ed448"},
      {"", {}, "unknown key kind: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_THAT([&] { generate(c.kind, c.options); }, ThrowsMessage<Error>(StrEq(c.message)));
    EXPECT_EQ(kind_of([&] { generate(c.kind, c.options); }), ErrorKind::InvalidArgument);
  }
  EXPECT_THAT(
      [] { generate_rsa(2047); },
      ThrowsMessage<Error>(StrEq("unsupported RSA key size: 2047; allowed: (2048, 3072, 4096)")));
  EXPECT_THAT([] { generate_ec("P-224"); },
              ThrowsMessage<Error>(
                  StrEq("unsupported EC curve: P-224; allowed: ['P-256', 'P-384', 'P-521']")));
}

// Every form we write must be read by the openssl tool to the same public key, and by our own
// loader too.
TEST(LoadPrivateKey, RefusesAKeyAskingForMillionsOfKeyDerivationRounds) {
  // Spending the file's 2,000,000 rounds would hold a page for a second; 2^31 for half an hour.
  const auto data = read_fixture("keys/p256.pkcs8.iter2m.pem");
  EXPECT_THAT([&] { load_private_key(data, "fixture pass"); },
              ThrowsMessage<Error>(StrEq("encrypted key asks for more than 1000000 key-derivation iterations; refused")));
  // Our own keys (600000 rounds) are well inside the limit.
  auto key = generate("ec", {});
  const auto pem = to_pem(*key, {.passphrase = "pw"});
  EXPECT_TRUE(load_private_key(pem, "pw"));
}

TEST(ToPem, EveryFormIsReadByTheOpensslTool) {
  struct Form {
    std::string name;
    std::function<Bytes(const EVP_PKEY&)> write;
    std::string label;  // empty: DER
    bool encrypted;
  };
  const std::string pass = "s3cret pass";
  const std::vector<Form> forms = {
      {"pkcs8", [](const EVP_PKEY& k) { return to_pem(k); }, "PRIVATE KEY", false},
      {"pkcs8 encrypted", [&](const EVP_PKEY& k) { return to_pem(k, {.passphrase = pass}); },
       "ENCRYPTED PRIVATE KEY", true},
      {"traditional",
       [](const EVP_PKEY& k) { return to_pem(k, {.passphrase = {}, .legacy = true}); },
       "* PRIVATE KEY", false},
      {"traditional encrypted",
       [&](const EVP_PKEY& k) { return to_pem(k, {.passphrase = pass, .legacy = true}); },
       "* PRIVATE KEY", true},
      {"der", [](const EVP_PKEY& k) { return to_der(k); }, "", false},
      {"der encrypted", [&](const EVP_PKEY& k) { return to_der(k, pass); }, "", true},
  };
  struct KeyCase {
    std::string name;
    ossl::PrivateKey key;
    std::string traditional_label;
  };
  std::vector<KeyCase> keys;
  keys.push_back({"rsa", generate_rsa(), "RSA PRIVATE KEY"});
  keys.push_back({"p384", generate_ec("P-384"), "EC PRIVATE KEY"});
  keys.push_back(
      {"dsa", load_private_key(read_fixture("keys/dsa2048.pkcs8.pem")), "DSA PRIVATE KEY"});
  keys.push_back({"ed25519", generate_ed25519(), ""});

  for (const KeyCase& k : keys) {
    for (const Form& form : forms) {
      SCOPED_TRACE(k.name + " as " + form.name);
      bool traditional = form.label == "* PRIVATE KEY";
      if (traditional && k.traditional_label.empty()) continue;  // see RefusesLegacyFormWithout...
      Bytes written = form.write(*k.key);
      if (!form.label.empty()) {
        std::string label = traditional ? k.traditional_label : form.label;
        EXPECT_THAT(as_text(written), StartsWith("-----BEGIN " + label + "-----\n"));
      }
      std::string passin = form.encrypted ? " -passin 'pass:" + pass + "'" : "";
      std::string inform = form.label.empty() ? " -inform DER" : "";
      auto read = openssl("pkey -in {in}" + inform + passin + " -pubout", written);
      ASSERT_EQ(read.exit_code, 0) << read.output;
      EXPECT_EQ(read.output, public_text(*k.key));

      ossl::PrivateKey back = load_private_key(written, form.encrypted ? pass : "");
      EXPECT_EQ(public_text(*back), public_text(*k.key));
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
  }
}

TEST(ToPem, EncryptsPkcs8WithPbes2Pbkdf2Sha256AndAes256Cbc) {
  ossl::PrivateKey key = generate_ec();
  for (const Bytes& written : {to_der(*key, "pw"), to_pem(*key, {.passphrase = "pw"})}) {
    std::string inform = written[0] == 0x30 ? "DER" : "PEM";
    auto parsed = openssl("asn1parse -inform " + inform + " -in {in}", written);
    ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
    EXPECT_THAT(parsed.output, HasSubstr(":PBES2"));
    EXPECT_THAT(parsed.output, HasSubstr(":PBKDF2"));
    EXPECT_THAT(parsed.output, HasSubstr(":hmacWithSHA256"));
    EXPECT_THAT(parsed.output, HasSubstr(":aes-256-cbc"));
    EXPECT_THAT(parsed.output, HasSubstr("prim: INTEGER           :0927C0"));      // 600000 rounds
    EXPECT_THAT(parsed.output, HasSubstr("d=5  hl=2 l=  16 prim: OCTET STRING"));  // the salt
  }
  // A fresh salt per file: the same key under the same passphrase never encrypts the same way.
  EXPECT_NE(to_pem(*key, {.passphrase = "pw"}), to_pem(*key, {.passphrase = "pw"}));
}

TEST(ToPem, TraditionalEncryptionNamesAes256CbcInTheHeaders) {
  ossl::PrivateKey key = generate_rsa();
  std::string text = as_text(to_pem(*key, {.passphrase = "pw", .legacy = true}));
  EXPECT_THAT(text, StartsWith("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                               "DEK-Info: AES-256-CBC,"));
}

TEST(ToPem, ReadsBackLongPassphrasesOrRefusesToWriteThem) {
  ossl::PrivateKey key = generate_ec();
  const std::string long_pass(3000, 'p');
  for (const Bytes& written : {to_pem(*key, {.passphrase = long_pass}), to_der(*key, long_pass)}) {
    EXPECT_EQ(public_text(*load_private_key(written, long_pass)), public_text(*key));
  }
  const std::string longest_traditional(1024, 't');
  Bytes traditional = to_pem(*key, {.passphrase = longest_traditional, .legacy = true});
  EXPECT_EQ(public_text(*load_private_key(traditional, longest_traditional)), public_text(*key));
  // A longer one could be written but never read back, by us or by the openssl tool.
  EXPECT_THAT([&] { to_pem(*key, {.passphrase = longest_traditional + "t", .legacy = true}); },
              ThrowsMessage<Error>(StrEq("passphrase too long for the traditional format (at most "
                                         "1024 bytes); write the key as PKCS#8")));
}

TEST(ToPem, EmptyPassphraseWritesThePlainForm) {
  ossl::PrivateKey key = generate_ec();
  EXPECT_EQ(to_pem(*key, {.passphrase = ""}), to_pem(*key));
  EXPECT_EQ(to_pem(*key, {.passphrase = "", .legacy = true}),
            to_pem(*key, {.passphrase = {}, .legacy = true}));
  EXPECT_EQ(to_der(*key, ""), to_der(*key));
  EXPECT_THAT(as_text(to_pem(*key, {.passphrase = ""})),
              StartsWith("-----BEGIN PRIVATE KEY-----\n"));
}

TEST(ToPem, WritesLinesOf64CharactersEachEndedByALineFeed) {
  ossl::PrivateKey key = generate_rsa();
  for (const Bytes& pem : {to_pem(*key), public_to_pem(*key)}) {
    std::string text = as_text(pem);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
    }
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);
  }
}

TEST(ToPem, RefusesLegacyFormWithoutATraditionalStructure) {
  struct Case {
    std::string name;
    ossl::PrivateKey key;
  };
  std::vector<Case> cases;
  cases.push_back({"ED25519", generate_ed25519()});
  cases.push_back({"ED448", load_private_key(read_fixture("keys/ed448.pkcs8.pem"))});
  cases.push_back({"X25519", load_private_key(read_fixture("keys/x25519.pkcs8.pem"))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = c.name + " keys have no traditional format; write them as PKCS#8";
    EXPECT_THAT([&] { to_pem(*c.key, {.passphrase = {}, .legacy = true}); },
                ThrowsMessage<Error>(StrEq(message)));
    EXPECT_THAT([&] { to_pem(*c.key, {.passphrase = "pw", .legacy = true}); },
                ThrowsMessage<Error>(StrEq(message)));
    EXPECT_EQ(kind_of([&] { to_pem(*c.key, {.passphrase = {}, .legacy = true}); }),
              ErrorKind::InvalidArgument);
  }
}

// The fixtures are the cases: every key file openssl wrote, in every structure and encoding.
struct FixtureCase {
  std::string file;
  std::string kind;
  std::optional<int> bits;
  std::optional<std::string> curve;
  std::string public_file;  // the openssl -pubout of the key, empty for "Unknown" keys
};

class LoadsOpensslFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(LoadsOpensslFixture, ReadsAndDescribesTheKey) {
  const FixtureCase& c = GetParam();
  bool encrypted = c.file.find(".enc.") != std::string::npos;
  ossl::PrivateKey key =
      load_private_key(read_fixture("keys/" + c.file), encrypted ? kFixturePass : "");
  ASSERT_TRUE(key);
  EXPECT_EQ(ERR_peek_error(), 0u);
  KeyInfo info = describe(*key);
  EXPECT_EQ(info.kind, c.kind);
  EXPECT_EQ(info.bits, c.bits);
  EXPECT_EQ(info.curve, c.curve);
  if (c.public_file.empty()) {
    EXPECT_EQ(info.public_pem, "");
  } else {
    EXPECT_EQ(info.public_pem, as_text(read_fixture("keys/" + c.public_file)));
  }
}

std::vector<FixtureCase> fixture_cases() {
  struct Type {
    std::string stem;
    std::string kind;
    std::optional<int> bits;
    std::optional<std::string> curve;
    bool traditional;
  };
  const std::vector<Type> types = {
      {"rsa2048", "RSA", 2048, std::nullopt, true},
      {"p256", "EC", 256, "secp256r1", true},
      {"p384", "EC", 384, "secp384r1", true},
      {"p521", "EC", 521, "secp521r1", true},
      {"secp256k1", "EC", 256, "secp256k1", true},
      {"ed25519", "Ed25519", 256, std::nullopt, false},
      {"dsa2048", "DSA", 2048, std::nullopt, true},
      {"ed448", "Unknown", std::nullopt, std::nullopt, false},
      {"x25519", "Unknown", std::nullopt, std::nullopt, false},
  };
  std::vector<FixtureCase> cases;
  for (const Type& t : types) {
    std::string pub = t.kind == "Unknown" ? "" : t.stem + ".pub.pem";
    std::vector<std::string> forms = {"pkcs8.pem", "pkcs8.der", "pkcs8.enc.pem", "pkcs8.enc.der"};
    if (t.traditional) forms.insert(forms.end(), {"trad.pem", "trad.der", "trad.enc.pem"});
    for (const std::string& form : forms) {
      cases.push_back({t.stem + "." + form, t.kind, t.bits, t.curve, pub});
    }
  }
  // A compressed point is written back uncompressed.
  cases.push_back({"p256.compressed.trad.pem", "EC", 256, "secp256r1", "p256.pub.pem"});
  // Text and a certificate before the key do not matter.
  cases.push_back({"combined.pem", "RSA", 2048, std::nullopt, "rsa2048.pub.pem"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, LoadsOpensslFixture, ::testing::ValuesIn(fixture_cases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                           std::string name = info.param.file;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(LoadPrivateKey, ReadsPemAfterCommentLines) {
  ossl::PrivateKey key = generate_ec("P-384");
  std::string text = "# made for the test\nsome words -----\n" + as_text(to_pem(*key));
  ossl::PrivateKey back = load_private_key(as_bytes(text));
  EXPECT_EQ(public_text(*back), public_text(*key));
}

TEST(LoadPrivateKey, IgnoresAPassphraseForAPlainKey) {
  ossl::PrivateKey key = generate_ed25519();
  for (const Bytes& plain : {to_pem(*key), to_der(*key)}) {
    EXPECT_EQ(public_text(*load_private_key(plain, "unused")), public_text(*key));
  }
}

TEST(LoadPrivateKey, FailsWithTheCryptographicLayersMessage) {
  Bytes encrypted_pem = read_fixture("keys/p256.pkcs8.enc.pem");
  Bytes encrypted_der = read_fixture("keys/p256.pkcs8.enc.der");
  Bytes encrypted_trad = read_fixture("keys/rsa2048.trad.enc.pem");
  Bytes plain_der = read_fixture("keys/rsa2048.pkcs8.der");
  Bytes truncated_der(plain_der.begin(), plain_der.begin() + plain_der.size() / 2);
  Bytes cert_only;
  {
    std::string combined = as_text(read_fixture("keys/combined.pem"));
    cert_only = Bytes(combined.begin(), combined.begin() + combined.find("-----BEGIN RSA"));
  }
  const std::string no_passphrase = "private key is encrypted and no passphrase was given";
  const std::string no_block = "no readable private key block in the PEM data";
  struct Case {
    std::string name;
    Bytes data;
    std::string passphrase;
    std::string message;  // the cryptographic layer's own words where empty
  };
  const std::vector<Case> cases = {
      {"encrypted PKCS#8 PEM without passphrase", encrypted_pem, "", no_passphrase},
      {"encrypted PKCS#8 PEM, wrong passphrase", encrypted_pem, "wrong", ""},
      {"encrypted PKCS#8 DER without passphrase", encrypted_der, "", no_passphrase},
      {"encrypted PKCS#8 DER, wrong passphrase", encrypted_der, "wrong", ""},
      {"encrypted traditional PEM without passphrase", encrypted_trad, "", no_passphrase},
      {"encrypted traditional PEM, wrong passphrase", encrypted_trad, "wrong", ""},
      {"empty data", {}, "", "no private key found: empty data"},
      {"a few bytes", {0x01, 0x02, 0x03}, "", ""},
      {"a lone SEQUENCE tag", {0x30}, "", ""},
      {"truncated DER", truncated_der, "", ""},
      {"PEM holding only a certificate", cert_only, "", no_block},
      {"PEM marker and garbage", Bytes{'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'x'},
       "", no_block},
      {"a public key", read_fixture("keys/p256.pub.pem"), "", no_block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load_private_key(c.data, c.passphrase);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
      if (c.message.empty()) {
        EXPECT_FALSE(e.message().empty());
      } else {
        EXPECT_EQ(e.message(), c.message);
      }
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL error left behind";
  }
}

}  // namespace
}  // namespace quillmark::crypto
