/*
 * Checks the NTLM and SPNEGO parts of the LDAPS bind against MS-NLMP test values and hand-built
 * messages. Key derivation, NTLMv2 and LMv2 responses and UTF-8 to UTF-16LE conversion are
 * compared with fixed hex, while parse_challenge and parse_spnego_reply get the reference
 * CHALLENGE message and corrupted copies of it. The NtlmExchange fixture runs a Client's negotiate
 * and then authenticate with its random parts fixed. The tests then recompute the proof, blob,
 * LMv2 and MIC independently with OpenSSL HMAC-MD5. Channel bindings are checked against a hash
 * built by hand for freshly signed certificates.
 */
#include "ca_probe/ntlm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "crypto/ossl.h"
#include "error.h"

namespace quillmark::ca_probe::ntlm {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Turns each pair of hex digits into a byte; a trailing odd digit is dropped, and a non-hex pair
// makes stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lower-case hex, high nibble first, so a byte 0x5a becomes "5a".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Widens each char into a UTF-16LE unit with a zero high byte, which matches utf16le only for
// ASCII input.
Bytes utf16(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The top byte is cast before shifting, so a value of 0x80 or more lands in bit 31 of an unsigned
// value instead of overflowing int.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The bytes a security buffer at `at` of `msg` names.
Bytes field_of(const Bytes& msg, std::size_t at) {
  // A security buffer holds a 16-bit length, a 16-bit maximum length and a 32-bit offset from the
  // start of the message; only the length and the offset are read.
  std::size_t length = msg[at] | (msg[at + 1] << 8);
  std::size_t offset = le32(msg, at + 4);
  EXPECT_LE(offset + length, msg.size());
  return Bytes(msg.begin() + offset, msg.begin() + offset + length);
}

// An independent HMAC-MD5 for recomputing what the Client should produce; MD5 output is 16 bytes,
// so it fills Key16 and n needs no check.
Key16 hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Key16 out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// MS-NLMP 4.2.4: user "User", domain "Domain", password "Password".
const Challenge8 SERVER_CHALLENGE = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const Challenge8 CLIENT_CHALLENGE = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
// The CHALLENGE_MESSAGE of MS-NLMP 4.2.4.3: target "Server", AV pairs domain "Domain" and
// computer "Server".
const char* CHALLENGE_HEX =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef00000000000000002400240044"
    "000000060070170000000f53006500720076006500720002000c0044006f006d00610069006e0001000c0053"
    "006500720076006500720000000000";

// The two pairs the reference CHALLENGE carries, rebuilt so tests can encode the same target info
// the server sent.
std::vector<AvPair> vector_av_pairs() {
  return {{AV_NB_DOMAIN_NAME, utf16("Domain")}, {AV_NB_COMPUTER_NAME, utf16("Server")}};
}

TEST(NtlmVectors, MatchMsNlmpTestVectors) {
  // Every later value derives from this NTOWFv2 key; timestamp 0 and the fixed client challenge
  // make the response deterministic.
  SecretBytes key = ntowfv2("Password", "User", "Domain");
  Ntlmv2Response nt = ntlmv2_response(key.view(), SERVER_CHALLENGE, CLIENT_CHALLENGE, 0,
                                      encode_av_pairs(vector_av_pairs()));
  // NTProofStr is the first 16 bytes of the NT response; the expected LMv2 ends with the client
  // challenge itself, seen as its last eight bytes.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"NTOWFv1", to_hex(ntowfv1("Password").view()), "a46ecfd7d3e5be03630ec990b6f5164d"},
      {"NTOWFv2", to_hex(key.view()), "0c868a403bfd7a93a3001ef22ef02e3f"},
      {"NTProofStr", to_hex(std::span(nt.nt_response).first(16)), "68cd0ab851e51c96aabc927bebef6a1c"},
      {"SessionBaseKey", to_hex(nt.session_base_key.view()), "8de40ccadbc14a82f15cb0ad0de95ca3"},
      {"LMv2", to_hex(lmv2_response(key.view(), SERVER_CHALLENGE, CLIENT_CHALLENGE)),
       "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(NtlmVectors, UpperCasesUserButNotDomainAndEncodesNonAsciiPasswords) {
  // The user name is upper-cased before hashing, so "uSeR" gives the same key as "User", while
  // upper-casing the domain changes the key.
  EXPECT_EQ(to_hex(ntowfv2("Password", "uSeR", "Domain").view()),
            "0c868a403bfd7a93a3001ef22ef02e3f");
  EXPECT_NE(to_hex(ntowfv2("Password", "User", "DOMAIN").view()),
            "0c868a403bfd7a93a3001ef22ef02e3f");
  // "é" is one UTF-16 unit 0x00e9, not the two UTF-8 bytes; its upper case is 0x00c9.
  EXPECT_EQ(to_hex(utf16le("p\xc3\xa9").view()), "7000e900");
  // The second argument asks for the upper-case form.
  EXPECT_EQ(to_hex(utf16le("\xc3\xa9", true).view()), "c900");
  EXPECT_EQ(to_hex(utf16le("\xf0\x9f\x94\x91").view()), "3dd811dd");  // a surrogate pair
}

TEST(NtlmVectors, RefusesInvalidUtf8) {
  // The inputs are a cut-off two-byte sequence, a byte never used in UTF-8, an overlong form, an
  // encoded surrogate and a continuation byte without a lead byte; each must raise the same
  // message.
  for (const char* text : {"\xc3", "\xff", "\xc0\xaf", "\xed\xa0\x80", "a\x80"}) {
    // The trace shows the bytes as hex because the raw strings are not printable.
    SCOPED_TRACE(to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text))));
    EXPECT_THAT([&] { utf16le(text); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq("text is not valid UTF-8")));
  }
}

TEST(NtlmChallenge, ParsesTheMsNlmpChallenge) {
  ChallengeMessage c = parse_challenge(hex(CHALLENGE_HEX));
  EXPECT_EQ(c.flags, 0xe28a8233u);
  EXPECT_EQ(c.server_challenge, SERVER_CHALLENGE);
  EXPECT_EQ(c.target_name, utf16("Server"));
  // The terminating MsvAvEOL pair is not returned, only the two real pairs.
  ASSERT_EQ(c.target_info.size(), 2u);
  EXPECT_EQ(c.target_info[0].id, AV_NB_DOMAIN_NAME);
  EXPECT_EQ(c.target_info[0].value, utf16("Domain"));
  EXPECT_EQ(c.target_info[1].value, utf16("Server"));
}

TEST(NtlmChallenge, RefusesGarbageAndTruncatedMessages) {
  Bytes good = hex(CHALLENGE_HEX);
  // Copies the good message and overwrites bytes from at onward, so each case differs from a valid
  // challenge in one place.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
    return b;
  };
  // Each reason gets the "malformed NTLM challenge: " prefix. The cases cover short input, a wrong
  // signature or type, buffers whose offset or length leave the message (including an offset that
  // overflows when added), and target info without a terminator.
  struct Case {
    const char* name;
    Bytes message;
    const char* reason;
  } cases[] = {
      {"empty", {}, "too short"},
      {"a few bytes", hex("4e544c4d"), "too short"},
      {"truncated header", Bytes(good.begin(), good.begin() + 31), "too short"},
      {"wrong signature", with(0, {'X'}), "bad signature"},
      {"a NEGOTIATE message", with(8, {1}), "not a CHALLENGE message"},
      {"target name past the end", with(16, {0xf0}), "target name lies outside the message"},
      {"target name offset overflowing", with(16, {0xff, 0xff, 0xff, 0xff}),
       "target name lies outside the message"},
      {"target info longer than the message", with(40, {0xff, 0x00}),
       "target info lies outside the message"},
      {"target info truncated", Bytes(good.begin(), good.end() - 4),
       "target info lies outside the message"},
      {"AV pair longer than the target info", with(70, {0x40}),
       "AV pair lies outside the target info"},
      {"no MsvAvEOL", with(40, {0x20}), "target info is not terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { parse_challenge(c.message); },
                ::testing::ThrowsMessage<Error>(
                    ::testing::StrEq(std::string("malformed NTLM challenge: ") + c.reason)));
  }
}

// Fixture: one exchange against the MS-NLMP challenge, with the client's random parts fixed.
class NtlmExchange : public ::testing::Test {
 protected:
  // The fixed client challenge and timestamp replace the random parts so the message can be
  // recomputed. negotiate is kept because the MIC covers it, and it must be called before
  // authenticate.
  Bytes authenticate(const Bytes& challenge, std::optional<Key16> bindings = std::nullopt) {
    Client client("User", "Domain", "Password", bindings,
                  {.client_challenge = CLIENT_CHALLENGE, .timestamp = 0x01d0000000000000ULL});
    negotiate = client.negotiate();
    return client.authenticate(challenge);
  }
  Bytes negotiate;
};

TEST_F(NtlmExchange, NegotiateIsFortyBytesWithVersionAndNoSigningOrSealing) {
  Client client("User", "Domain", "Password");
  Bytes msg = client.negotiate();
  ASSERT_EQ(msg.size(), 40u);
  // The negotiate flags follow the eight-byte signature and the message type, at offset 12.
  std::uint32_t flags = le32(msg, 12);
  EXPECT_TRUE(flags & NEGOTIATE_VERSION);
  EXPECT_TRUE(flags & NEGOTIATE_EXTENDED_SESSIONSECURITY);
  // The probe never signs or seals, so it asks for no key exchange either.
  EXPECT_FALSE(flags & (NEGOTIATE_SIGN | NEGOTIATE_SEAL | NEGOTIATE_KEY_EXCH));
  // The last byte of the trailing version field.
  EXPECT_EQ(msg[39], 0x0f);  // NTLM revision 15
}

TEST_F(NtlmExchange, AuthenticateCarriesAValidProofMicAndChannelBindings) {
  // Filled with one repeated byte so the bindings pair can be matched inside the blob.
  Key16 bindings;
  bindings.fill(0x5a);
  Bytes challenge = hex(CHALLENGE_HEX);
  Bytes msg = authenticate(challenge, bindings);
  // 88 bytes reaches the end of the MIC field at offsets 72 to 88, which is read below.
  ASSERT_GE(msg.size(), 88u);
  EXPECT_EQ(field_of(msg, 28), utf16("Domain"));
  EXPECT_EQ(field_of(msg, 36), utf16("User"));
  std::uint32_t flags = le32(msg, 60);
  EXPECT_TRUE(flags & NEGOTIATE_VERSION);
  EXPECT_FALSE(flags & (NEGOTIATE_SIGN | NEGOTIATE_SEAL | NEGOTIATE_KEY_EXCH));

  // NTProofStr and the blob: our own timestamp, the server's pairs, MIC flag, bindings.
  Bytes nt = field_of(msg, 20);
  // The NT response is the 16-byte NTProofStr followed by the blob it authenticates.
  Bytes blob(nt.begin() + 16, nt.end());
  Bytes proof_input(SERVER_CHALLENGE.begin(), SERVER_CHALLENGE.end());
  proof_input.insert(proof_input.end(), blob.begin(), blob.end());
  SecretBytes key = ntowfv2("Password", "User", "Domain");
  // NTProofStr = HMAC-MD5(NTOWFv2 key, server challenge || blob).
  Key16 proof = hmac_md5(key.view(), proof_input);
  EXPECT_THAT(Bytes(nt.begin(), nt.begin() + 16), ElementsAreArray(proof));
  // Blob bytes 8 to 16 hold the timestamp little-endian, so 0x01d0000000000000 reads as
  // 000000000000d001.
  EXPECT_EQ(to_hex(std::span(blob).subspan(8, 8)), "000000000000d001");
  // The client echoes the server's pairs and adds MsvAvFlags with value 2 plus the channel
  // bindings, in that order.
  Bytes expected_info = encode_av_pairs({vector_av_pairs()[0], vector_av_pairs()[1],
                                         {AV_FLAGS, {2, 0, 0, 0}},
                                         {AV_CHANNEL_BINDINGS, Bytes(bindings.begin(), bindings.end())}});
  // The pairs start 28 bytes into the blob, after its header, timestamp, client challenge and a
  // reserved word; the blob's last four bytes are excluded.
  EXPECT_EQ(Bytes(blob.begin() + 28, blob.end() - 4), expected_info);
  EXPECT_EQ(field_of(msg, 12), lmv2_response(key.view(), SERVER_CHALLENGE, CLIENT_CHALLENGE));

  // MIC = HMAC-MD5(session key, NEGOTIATE || CHALLENGE || AUTHENTICATE with a zero MIC).
  Key16 session_key = hmac_md5(key.view(), proof);
  Bytes zeroed = msg;
  // Zeroing the MIC field gives the message as it stood when the MIC was computed.
  std::fill(zeroed.begin() + 72, zeroed.begin() + 88, 0);
  Bytes mic_input = negotiate;
  mic_input.insert(mic_input.end(), challenge.begin(), challenge.end());
  mic_input.insert(mic_input.end(), zeroed.begin(), zeroed.end());
  EXPECT_THAT(Bytes(msg.begin() + 72, msg.begin() + 88), ElementsAreArray(hmac_md5(session_key, mic_input)));
}

TEST_F(NtlmExchange, SendsAUserPrincipalNameAsTypedWithAnEmptyDomain) {
  Client client("alice@lab.test", "", "Passw0rd!");
  client.negotiate();
  Bytes msg = client.authenticate(hex(CHALLENGE_HEX));
  // With an empty domain, the domain field is empty and the UPN is sent as typed, not split at the
  // @.
  EXPECT_THAT(field_of(msg, 28), ::testing::IsEmpty());
  EXPECT_EQ(field_of(msg, 36), utf16("alice@lab.test"));
}

TEST_F(NtlmExchange, UsesTheServerTimestampAndSendsNoLmResponseThen) {
  // The MS-NLMP challenge with a third AV pair, MsvAvTimestamp, before MsvAvEOL.
  Bytes challenge = hex(CHALLENGE_HEX);
  // Drops the four-byte terminator, then appends a timestamp pair and a new terminator, 16 bytes
  // in all, for a net growth of 12.
  challenge.resize(challenge.size() - 4);
  Bytes stamp = {7, 0, 8, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01, 0, 0, 0, 0};
  challenge.insert(challenge.end(), stamp.begin(), stamp.end());
  // Both target-info length fields grow by those 12 bytes; the offset stays valid because the info
  // is the last field of the message.
  challenge[40] = static_cast<std::uint8_t>(challenge[40] + 12);
  challenge[42] = challenge[40];
  Bytes msg = authenticate(challenge);
  Bytes nt = field_of(msg, 20);
  // NT response bytes 24 to 32 are blob bytes 8 to 16, which must now carry the server's timestamp
  // rather than the fixed one.
  EXPECT_EQ(to_hex(std::span(nt).subspan(24, 8)), "1122334455667701");
  // When the server sends a timestamp, the LM response is 24 zero bytes.
  EXPECT_EQ(field_of(msg, 12), Bytes(24, 0));
}

TEST(NtlmChannelBindings, HashesTheCertificateWithItsSignatureDigestOrSha256) {
  // One P-256 key is generated here; each case signs a new certificate with it.
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  ASSERT_TRUE(ctx);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1), 1);
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
  ossl::PrivateKey key(raw);
  // The binding digest follows the signature digest, except that a SHA-1 signature is hashed with
  // SHA-256.
  struct Case {
    const char* name;
    const EVP_MD* signing;
    const EVP_MD* binding;
  } cases[] = {
      {"SHA-384 signature", EVP_sha384(), EVP_sha384()},
      {"SHA-256 signature", EVP_sha256(), EVP_sha256()},
      {"SHA-1 signature", EVP_sha1(), EVP_sha256()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ossl::Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    // X509_sign returns the signature size, so any positive value means success.
    ASSERT_GT(X509_sign(cert.get(), key.get(), c.signing), 0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert.get(), c.binding, digest, &n);
    std::string app = "tls-server-end-point:" + std::string(reinterpret_cast<char*>(digest), n);
    // The bindings structure is 16 zero bytes for the empty address fields, the 32-bit
    // little-endian length of the application data, then the data. The length fits one byte
    // because the prefix plus a digest stays well under 256.
    Bytes bindings(16, 0);
    bindings.push_back(static_cast<std::uint8_t>(app.size()));
    bindings.insert(bindings.end(), {0, 0, 0});
    bindings.insert(bindings.end(), app.begin(), app.end());
    Key16 want{};
    // The MD5 of that structure is the 16-byte value the client sends.
    EVP_Digest(bindings.data(), bindings.size(), want.data(), nullptr, EVP_md5(), nullptr);
    EXPECT_EQ(channel_bindings_hash(*cert), want);
  }
}

TEST(Spnego, ReadsTheAcceptorsReplyAndRefusesGarbage) {
  Bytes challenge = hex(CHALLENGE_HEX);
  // Builds the server's reply by hand: a context tag wrapping a SEQUENCE of the negotiation state,
  // a mechanism and the NTLM challenge as an OCTET STRING.
  Bytes token = hex("a1");
  Bytes inner = hex("a0030a0101a10c060a2b06010401823702020a");
  inner.push_back(0xa2);
  // These inner lengths use the one-byte short form, which holds while the challenge stays short;
  // the outer two use the 0x81 form with one length byte.
  inner.push_back(static_cast<std::uint8_t>(challenge.size() + 2));
  inner.push_back(0x04);
  inner.push_back(static_cast<std::uint8_t>(challenge.size()));
  inner.insert(inner.end(), challenge.begin(), challenge.end());
  token.push_back(0x81);
  token.push_back(static_cast<std::uint8_t>(inner.size() + 3));
  token.push_back(0x30);
  token.push_back(0x81);
  token.push_back(static_cast<std::uint8_t>(inner.size()));
  token.insert(token.end(), inner.begin(), inner.end());
  SpnegoReply reply = parse_spnego_reply(token);
  EXPECT_EQ(reply.neg_state, 1);
  // The response token comes back as the raw NTLM challenge bytes.
  EXPECT_EQ(reply.response_token, challenge);

  // Each malformed input, including a bare NTLMSSP message without the SPNEGO wrapper, must fail
  // with one fixed message.
  struct Case {
    const char* name;
    Bytes token;
  } cases[] = {
      {"empty", {}},
      {"raw NTLMSSP", challenge},
      {"truncated", Bytes(token.begin(), token.begin() + 20)},
      {"length past the end", hex("a1853000000000")},
      {"bad negState", hex("a10530030a0201")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { parse_spnego_reply(c.token); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq("malformed SPNEGO reply")));
  }
}

}  // namespace
}  // namespace quillmark::ca_probe::ntlm
