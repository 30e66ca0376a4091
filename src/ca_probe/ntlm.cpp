/*
 * Builds the client side of an NTLMv2 exchange and wraps it in SPNEGO tokens. A Client derives its
 * response key from the password at construction. negotiate() builds the NEGOTIATE message and
 * keeps a copy; authenticate() parses the server's CHALLENGE, answers with an AUTHENTICATE message
 * carrying a MIC over all three messages and keeps the exported session key. sign() uses that key,
 * so it works only after authenticate(). The SPNEGO helpers put the NEGOTIATE into an initial
 * token, pull the server's reply apart and send the AUTHENTICATE with a signed mechanism list.
 * SecretBytes holds keys and encoded passwords and wipes its bytes when they are overwritten or
 * destroyed.
 */
#include "ca_probe/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "crypto/ossl.h"
#include "error.h"

namespace quillmark::ca_probe::ntlm {

namespace {

constexpr std::uint8_t SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// The flags this client offers: Unicode, NTLM with extended session security, target info,
// VERSION, 128/56-bit; never SIGN, SEAL or KEY_EXCH (directories refuse SIGN and SEAL over TLS).
constexpr std::uint32_t CLIENT_FLAGS = NEGOTIATE_56 | NEGOTIATE_128 | NEGOTIATE_VERSION |
                                       NEGOTIATE_TARGET_INFO | NEGOTIATE_EXTENDED_SESSIONSECURITY |
                                       NEGOTIATE_ALWAYS_SIGN | NEGOTIATE_NTLM | REQUEST_TARGET |
                                       NEGOTIATE_OEM | NEGOTIATE_UNICODE;

// The VERSION field as Windows 10 sends it: 10.0 build 19041, NTLM revision 15.
constexpr std::uint8_t WINDOWS_VERSION[8] = {10, 0, 0x61, 0x4a, 0, 0, 0, 0x0f};

// Bit set in the MsvAvFlags pair to tell the server that the AUTHENTICATE message carries a MIC.
constexpr std::uint32_t AV_FLAG_MIC_PRESENT = 0x00000002;

// Signature 8, message type 4, flags 4, domain and workstation buffers 8 each, VERSION 8: 40
// bytes.
constexpr std::size_t NEGOTIATE_SIZE = 40;
// Six 8-byte security buffers after the 12-byte start end at 60, the flags reach 64, VERSION 72
// and the 16-byte MIC 88.
constexpr std::size_t AUTHENTICATE_HEADER_SIZE = 88;  // with VERSION and MIC
constexpr std::size_t MIC_OFFSET = 72;

// DER of the OID 1.3.6.1.4.1.311.2.2.10 (NTLMSSP) and 1.3.6.1.5.5.2 (SPNEGO).
constexpr std::uint8_t NTLMSSP_OID[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01,
                                        0x82, 0x37, 0x02, 0x02, 0x0a};
constexpr std::uint8_t SPNEGO_OID[] = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

constexpr char CLIENT_SIGNING_MAGIC[] =
    "session key to client-to-server signing key magic constant";  // sent with its NUL

[[noreturn]] void malformed(const std::string& what) {
  throw Error(ErrorKind::DecodeError, "malformed NTLM challenge: " + what);
}

// No bounds check: callers make sure the bytes read, up to at + 1 here or at + 3 in le32, lie
// inside b.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void append32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append(Bytes& out, std::span<const std::uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
}

// field reads a security buffer (length, allocated length, offset) at `at` and returns the bytes
// it names, after checking that they lie inside the message.
std::span<const std::uint8_t> field(std::span<const std::uint8_t> msg, std::size_t at,
                                    const char* name) {
  // The allocated-length half of the buffer, at at + 2, is not read.
  std::size_t length = le16(msg, at);
  std::size_t offset = le32(msg, at + 4);
  if (length == 0) return {};
  // Compares the length with what is left after the offset instead of adding the two, so a huge
  // offset cannot wrap around.
  if (offset > msg.size() || length > msg.size() - offset) {
    malformed(std::string(name) + " lies outside the message");
  }
  return msg.subspan(offset, length);
}

// Fills the security buffer at `header_at` to name `data`, appended to the payload.
void add_field(Bytes& msg, std::size_t header_at, std::span<const std::uint8_t> data) {
  put16(msg, header_at, static_cast<std::uint16_t>(data.size()));
  put16(msg, header_at + 2, static_cast<std::uint16_t>(data.size()));
  // The offset is the message size before appending, so payloads land right after the fixed header
  // in the order the fields are added.
  put32(msg, header_at + 4, static_cast<std::uint32_t>(msg.size()));
  append(msg, data);
}

Key16 hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Key16 out{};
  unsigned int n = 0;
  // Also checks that HMAC wrote exactly 16 bytes.
  if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &n) == nullptr ||
      n != out.size()) {
    throw Error(ErrorKind::CryptoError, ossl::last_error_text("HMAC-MD5 failed"));
  }
  return out;
}

Key16 md5(std::span<const std::uint8_t> data) {
  Key16 out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr) != 1) {
    throw Error(ErrorKind::CryptoError, ossl::last_error_text("MD5 failed"));
  }
  return out;
}

// MD4 lives only in OpenSSL's legacy provider; it is loaded into a library context of our own,
// so the process's default context keeps its providers.
struct LegacyMd4 {
  ossl::LibCtx ctx{OSSL_LIB_CTX_new()};
  ossl::Provider legacy;
  ossl::Provider base;
  ossl::Md md4;
  // When the context, a provider or the fetch fails, md4 stays null and md4() reports MD4 as
  // unavailable.
  LegacyMd4() {
    if (!ctx) return;
    legacy.reset(OSSL_PROVIDER_load(ctx.get(), "legacy"));
    base.reset(OSSL_PROVIDER_load(ctx.get(), "default"));
    md4.reset(EVP_MD_fetch(ctx.get(), "MD4", nullptr));
  }
  ~LegacyMd4() {
    // The digest and providers must go before their context.
    md4.reset();
    base.reset();
    legacy.reset();
    ctx.reset();
  }
};

SecretBytes md4(std::span<const std::uint8_t> data) {
  // Built once, on first use; later calls reuse the loaded providers and digest.
  static LegacyMd4 legacy;
  if (!legacy.md4) {
    throw Error(ErrorKind::CryptoError, ossl::last_error_text("MD4 is not available"));
  }
  SecretBytes out(16);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, legacy.md4.get(), nullptr) != 1) {
    throw Error(ErrorKind::CryptoError, ossl::last_error_text("MD4 failed"));
  }
  return out;
}

// Upper-cases one UTF-16 unit with the C.UTF-8 locale's table (plain ASCII when that locale
// is missing), as Windows upper-cases user names unit by unit.
std::uint16_t upper_unit(std::uint16_t unit) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Surrogate halves are left alone, so characters outside the Basic Multilingual Plane are never
  // upper-cased.
  if (unit >= 0xd800 && unit <= 0xdfff) return unit;
  if (utf8 == static_cast<locale_t>(0)) {
    return (unit >= 'a' && unit <= 'z') ? static_cast<std::uint16_t>(unit - 32) : unit;
  }
  wint_t up = towupper_l(static_cast<wint_t>(unit), utf8);
  // A mapping beyond 16 bits cannot fit in one unit, so the original unit is kept.
  return up <= 0xffff ? static_cast<std::uint16_t>(up) : unit;
}

// No bounds check; utf16le sizes the buffer beforehand.
void write_unit(SecretBytes& out, std::size_t& at, std::uint16_t unit) {
  out.data()[at++] = static_cast<std::uint8_t>(unit);
  out.data()[at++] = static_cast<std::uint8_t>(unit >> 8);
}

// Reads a DER length at `at` (advancing it); false when it is malformed or runs past `end`.
bool der_length(std::span<const std::uint8_t> b, std::size_t& at, std::size_t& length) {
  if (at >= b.size()) return false;
  std::uint8_t first = b[at++];
  if (first < 0x80) {
    length = first;
  } else {
    // In the long form the low bits count the length bytes, so 0x82 0x01 0x00 gives 256. A count
    // of 0 (indefinite length) or above 4 is refused.
    std::size_t count = first & 0x7f;
    if (count == 0 || count > 4 || count > b.size() - at) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | b[at++];
  }
  // Finally, the contents must fit in what is left of b.
  return length <= b.size() - at;
}

// Reads one TLV whose tag must be `tag`; returns its contents.
std::optional<std::span<const std::uint8_t>> der_take(std::span<const std::uint8_t> b,
                                                      std::size_t& at, std::uint8_t tag) {
  // On failure at may already have moved; the callers throw then rather than reuse it.
  if (at >= b.size() || b[at] != tag) return std::nullopt;
  ++at;
  std::size_t length = 0;
  if (!der_length(b, at, length)) return std::nullopt;
  auto contents = b.subspan(at, length);
  at += length;
  return contents;
}

Bytes der_wrap(std::uint8_t tag, std::span<const std::uint8_t> contents) {
  Bytes out{tag};
  std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Bytes len;
    // The length bytes are big-endian, built by prepending: 300 content bytes give 0x82 0x01 0x2c.
    for (std::size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    append(out, len);
  }
  append(out, contents);
  return out;
}

// The same bytes go into the initial token's mechTypes and are what sign() covers for the
// mechListMIC, so the two must stay identical.
Bytes mech_type_list() {
  return der_wrap(0x30, NTLMSSP_OID);
}

}  // namespace

// SecretBytes

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Wipes the old contents before the assignment replaces them.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // The moved-from vector is emptied so its own wipe has nothing left to clear.
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

// Text and keys

SecretBytes utf16le(std::string_view utf8, bool upper) {
  // Every code point takes at most two UTF-16 units from at least one UTF-8 byte; size the
  // buffer once so no reallocation leaves a copy of the secret behind.
  SecretBytes buffer(utf8.size() * 4);
  std::size_t at = 0;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  while (i < utf8.size()) {
    unsigned char lead = byte(i);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      cp = lead & 0x1f;
      extra = 1;
    } else if ((lead & 0xf0) == 0xe0) {
      cp = lead & 0x0f;
      extra = 2;
    } else if ((lead & 0xf8) == 0xf0) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      throw Error(ErrorKind::InvalidArgument, "text is not valid UTF-8");
    }
    // i is below the size, so size - i - 1 cannot underflow; this rejects a sequence cut off by
    // the end of the text.
    if (extra > utf8.size() - i - 1) throw Error(ErrorKind::InvalidArgument, "text is not valid UTF-8");
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) {
        throw Error(ErrorKind::InvalidArgument, "text is not valid UTF-8");
      }
      cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // The smallest code point each length may encode: C0 80 decodes to 0, below 0x80, and is
    // rejected as overlong.
    static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      throw Error(ErrorKind::InvalidArgument, "text is not valid UTF-8");
    }
    i += extra + 1;
    // Supplementary code points become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // units 0xD83D and 0xDE00, and these are never upper-cased.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      write_unit(buffer, at, static_cast<std::uint16_t>(0xd800 | (cp >> 10)));
      write_unit(buffer, at, static_cast<std::uint16_t>(0xdc00 | (cp & 0x3ff)));
    } else {
      auto unit = static_cast<std::uint16_t>(cp);
      write_unit(buffer, at, upper ? upper_unit(unit) : unit);
    }
  }
  // Copies just the at bytes written; the larger buffer is wiped when it goes out of scope.
  SecretBytes out(std::span<const std::uint8_t>(buffer.data(), at));
  return out;
}

// The NT hash: MD4 of the password in UTF-16LE, without upper-casing.
SecretBytes ntowfv1(std::string_view password) {
  SecretBytes encoded = utf16le(password);
  return md4(encoded.view());
}

// HMAC-MD5 keyed by the NT hash over the upper-cased user name followed by the domain as given,
// which is not upper-cased.
SecretBytes ntowfv2(std::string_view password, std::string_view user, std::string_view domain) {
  SecretBytes nt_hash = ntowfv1(password);
  SecretBytes who = utf16le(user, true);
  SecretBytes realm = utf16le(domain);
  Bytes identity(who.view().begin(), who.view().end());
  append(identity, realm.view());
  Key16 key = hmac_md5(nt_hash.view(), identity);
  SecretBytes out(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

// Each pair is an id, a 16-bit length and the value, all little-endian; the list always ends with
// an MsvAvEOL pair of length 0, even when pairs is empty.
Bytes encode_av_pairs(const std::vector<AvPair>& pairs) {
  Bytes out;
  for (const auto& pair : pairs) {
    append16(out, pair.id);
    append16(out, static_cast<std::uint16_t>(pair.value.size()));
    append(out, pair.value);
  }
  append16(out, AV_EOL);
  append16(out, 0);
  return out;
}

Ntlmv2Response ntlmv2_response(std::span<const std::uint8_t> response_key,
                               const Challenge8& server_challenge,
                               const Challenge8& client_challenge, std::uint64_t timestamp,
                               std::span<const std::uint8_t> target_info) {
  // temp = Responserversion, HiResponserversion, Z(6), Time, ClientChallenge, Z(4), info, Z(4)
  Bytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  // The timestamp goes in as 8 little-endian bytes.
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
  append(blob, client_challenge);
  append32(blob, 0);
  append(blob, target_info);
  append32(blob, 0);

  Bytes proof_input(server_challenge.begin(), server_challenge.end());
  append(proof_input, blob);
  // The proof is HMAC-MD5 under the response key over the server challenge followed by the blob.
  Key16 proof = hmac_md5(response_key, proof_input);

  Ntlmv2Response out;
  out.nt_response.assign(proof.begin(), proof.end());
  append(out.nt_response, blob);
  // The session base key uses the same response key, over the proof alone.
  Key16 base = hmac_md5(response_key, proof);
  out.session_base_key = SecretBytes(base);
  OPENSSL_cleanse(base.data(), base.size());
  return out;
}

// 24 bytes: the 16-byte HMAC of both challenges, then the client challenge itself.
Bytes lmv2_response(std::span<const std::uint8_t> response_key, const Challenge8& server_challenge,
                    const Challenge8& client_challenge) {
  Bytes input(server_challenge.begin(), server_challenge.end());
  append(input, client_challenge);
  Key16 mac = hmac_md5(response_key, input);
  Bytes out(mac.begin(), mac.end());
  append(out, client_challenge);
  return out;
}

Key16 channel_bindings_hash(const X509& server_cert) {
  X509* cert = const_cast<X509*>(&server_cert);
  int md_nid = NID_undef;
  // The hash is the one the certificate was signed with; MD5, SHA-1 or an undetermined one is
  // replaced by SHA-256.
  if (X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr) != 1 ||
      md_nid == NID_undef || md_nid == NID_md5 || md_nid == NID_sha1) {
    md_nid = NID_sha256;
  }
  const EVP_MD* md = EVP_get_digestbynid(md_nid);
  if (md == nullptr) md = EVP_sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (X509_digest(cert, md, digest, &digest_len) != 1) {
    throw Error(ErrorKind::CryptoError, ossl::last_error_text("certificate digest failed"));
  }
  // gss_channel_bindings_struct: no addresses, only the application data.
  static constexpr char PREFIX[] = "tls-server-end-point:";
  Bytes app(PREFIX, PREFIX + sizeof(PREFIX) - 1);
  app.insert(app.end(), digest, digest + digest_len);
  Bytes bindings;
  append32(bindings, 0);  // initiator address type
  append32(bindings, 0);  // initiator address length
  append32(bindings, 0);  // acceptor address type
  append32(bindings, 0);  // acceptor address length
  // Four zero words stand for the absent addresses, then comes the application data's length: 20
  // header bytes in all.
  append32(bindings, static_cast<std::uint32_t>(app.size()));
  append(bindings, app);
  // The 16-byte MD5 of this structure is the value sent in the MsvAvChannelBindings pair.
  return md5(bindings);
}

std::uint64_t filetime_now() {
  using namespace std::chrono;
  constexpr std::uint64_t EPOCH_1601_TO_1970 = 116444736000000000ULL;
  auto since_1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // FILETIME counts 100-nanosecond steps, so the microseconds are multiplied by 10 before the 1601
  // offset is added.
  return EPOCH_1601_TO_1970 + static_cast<std::uint64_t>(since_1970) * 10;
}

// Messages

ChallengeMessage parse_challenge(std::span<const std::uint8_t> msg) {
  // 32 bytes cover the signature, the type, the target-name buffer, the flags and the 8-byte
  // server challenge at 24.
  if (msg.size() < 32) malformed("too short");
  if (std::memcmp(msg.data(), SIGNATURE, sizeof(SIGNATURE)) != 0) malformed("bad signature");
  if (le32(msg, 8) != 2) malformed("not a CHALLENGE message");
  ChallengeMessage out;
  out.flags = le32(msg, 20);
  std::memcpy(out.server_challenge.data(), msg.data() + 24, 8);
  auto name = field(msg, 12, "target name");
  out.target_name.assign(name.begin(), name.end());
  // The exact bytes are kept because the MIC covers the CHALLENGE as received.
  out.raw.assign(msg.begin(), msg.end());
  // The target-info buffer ends at byte 48; without the flag or those bytes the pair list stays
  // empty.
  if ((out.flags & NEGOTIATE_TARGET_INFO) == 0 || msg.size() < 48) return out;

  auto info = field(msg, 40, "target info");
  std::size_t at = 0;
  while (true) {
    // A list that runs out before an MsvAvEOL pair is rejected rather than accepted as complete.
    if (info.size() - at < 4) malformed("target info is not terminated");
    std::uint16_t id = le16(info, at);
    std::size_t length = le16(info, at + 2);
    at += 4;
    // MsvAvEOL ends the list without its length being checked.
    if (id == AV_EOL) break;
    if (length > info.size() - at) malformed("AV pair lies outside the target info");
    out.target_info.push_back({id, Bytes(info.begin() + at, info.begin() + at + length)});
    at += length;
  }
  return out;
}

// user_ and domain_ keep the UTF-16LE forms sent in the AUTHENTICATE message, while the response
// key uses the upper-cased user name; the password is used only here and is not kept as a member.
Client::Client(std::string_view user, std::string_view domain, std::string_view password,
               std::optional<Key16> channel_bindings, ClientOptions options)
    : channel_bindings_(channel_bindings), options_(options) {
  SecretBytes u = utf16le(user);
  SecretBytes d = utf16le(domain);
  user_.assign(u.view().begin(), u.view().end());
  domain_.assign(d.view().begin(), d.view().end());
  response_key_ = ntowfv2(password, user, domain);
}

Bytes Client::negotiate() {
  Bytes msg(NEGOTIATE_SIZE, 0);
  std::memcpy(msg.data(), SIGNATURE, sizeof(SIGNATURE));
  put32(msg, 8, 1);
  put32(msg, 12, CLIENT_FLAGS);
  // Empty domain and workstation fields point at the end of the message, as Windows writes them.
  put32(msg, 16 + 4, NEGOTIATE_SIZE);
  put32(msg, 24 + 4, NEGOTIATE_SIZE);
  std::memcpy(msg.data() + 32, WINDOWS_VERSION, sizeof(WINDOWS_VERSION));
  // This copy is the first part of the MIC input in authenticate().
  negotiate_ = msg;
  return msg;
}

Bytes Client::authenticate(std::span<const std::uint8_t> challenge_bytes) {
  ChallengeMessage challenge = parse_challenge(challenge_bytes);
  // This client only writes UTF-16 names, so a server that does not offer Unicode is refused.
  if ((challenge.flags & NEGOTIATE_UNICODE) == 0) {
    throw Error(ErrorKind::RuntimeError, "NTLM server does not accept Unicode");
  }
  // Without an earlier negotiate() one is built here, so the MIC input always starts with a
  // NEGOTIATE message.
  if (negotiate_.empty()) negotiate();

  // The server's AV pairs are echoed, with our flags (MIC present), our channel bindings and
  // the server's timestamp when it sent one.
  std::optional<std::uint64_t> server_time;
  std::uint32_t av_flags = 0;
  std::vector<AvPair> pairs;
  for (const auto& pair : challenge.target_info) {
    if (pair.id == AV_TIMESTAMP && pair.value.size() == 8) {
      std::uint64_t t = 0;
      // The timestamp value is a little-endian 64-bit FILETIME; reading from byte 7 down rebuilds
      // it.
      for (int i = 7; i >= 0; --i) t = (t << 8) | pair.value[i];
      server_time = t;
    }
    // The server's flags are merged into ours below instead of being echoed twice; a flags value
    // of any other size is dropped.
    if (pair.id == AV_FLAGS) {
      if (pair.value.size() == 4) av_flags = le32(pair.value, 0);
      continue;
    }
    // Any channel-bindings pair from the server is dropped, so only ours is sent.
    if (pair.id == AV_CHANNEL_BINDINGS) continue;
    pairs.push_back(pair);
  }
  Bytes flags_value(4, 0);
  put32(flags_value, 0, av_flags | AV_FLAG_MIC_PRESENT);
  pairs.push_back({AV_FLAGS, flags_value});
  if (channel_bindings_) {
    pairs.push_back({AV_CHANNEL_BINDINGS, Bytes(channel_bindings_->begin(), channel_bindings_->end())});
  }
  Bytes target_info = encode_av_pairs(pairs);

  Challenge8 client_challenge{};
  // A fixed client challenge from the options makes the response reproducible; otherwise it is
  // random.
  if (options_.client_challenge) {
    client_challenge = *options_.client_challenge;
  } else if (RAND_bytes(client_challenge.data(), static_cast<int>(client_challenge.size())) != 1) {
    throw Error(ErrorKind::CryptoError, ossl::last_error_text("random bytes failed"));
  }
  // The server's timestamp wins over the option, which wins over the local clock.
  std::uint64_t timestamp = server_time ? *server_time : options_.timestamp.value_or(filetime_now());

  Ntlmv2Response nt = ntlmv2_response(response_key_.view(), challenge.server_challenge,
                                      client_challenge, timestamp, target_info);
  // With a server timestamp, the LM response is 24 zero bytes (MS-NLMP 3.1.5.1.2).
  Bytes lm = server_time ? Bytes(24, 0)
                         : lmv2_response(response_key_.view(), challenge.server_challenge,
                                         client_challenge);
  // Without KEY_EXCH the exported session key is the session base key.
  exported_session_key_ = std::move(nt.session_base_key);

  // Only flags that both sides offered are kept, plus VERSION because the message carries one.
  std::uint32_t flags = (challenge.flags & CLIENT_FLAGS) | NEGOTIATE_VERSION;
  // Zero-filled, so the MIC field at 72 is all zeros while the MIC is computed.
  Bytes msg(AUTHENTICATE_HEADER_SIZE, 0);
  std::memcpy(msg.data(), SIGNATURE, sizeof(SIGNATURE));
  put32(msg, 8, 3);
  // Payloads follow the header in call order: LM at 88, then the NT response, domain and user; the
  // two empty fields point at the end.
  add_field(msg, 12, lm);
  add_field(msg, 20, nt.nt_response);
  add_field(msg, 28, domain_);
  add_field(msg, 36, user_);
  add_field(msg, 44, {});  // workstation: not disclosed
  add_field(msg, 52, {});  // no encrypted random session key
  put32(msg, 60, flags);
  std::memcpy(msg.data() + 64, WINDOWS_VERSION, sizeof(WINDOWS_VERSION));

  Bytes mic_input = negotiate_;
  append(mic_input, challenge.raw);
  append(mic_input, msg);
  // HMAC-MD5 under the exported session key over NEGOTIATE, CHALLENGE and AUTHENTICATE; it must be
  // computed before it is written into the message it covers.
  Key16 mic = hmac_md5(exported_session_key_.view(), mic_input);
  std::memcpy(msg.data() + MIC_OFFSET, mic.data(), mic.size());
  return msg;
}

Bytes Client::sign(std::span<const std::uint8_t> message) const {
  // Until authenticate() has run no session key exists, so nothing can be signed.
  if (exported_session_key_.size() == 0) {
    throw Error(ErrorKind::RuntimeError, "NTLM authentication has not completed");
  }
  SecretBytes key_input(exported_session_key_.size() + sizeof(CLIENT_SIGNING_MAGIC));
  std::memcpy(key_input.data(), exported_session_key_.data(), exported_session_key_.size());
  std::memcpy(key_input.data() + exported_session_key_.size(), CLIENT_SIGNING_MAGIC,
              sizeof(CLIENT_SIGNING_MAGIC));
  // The signing key is the MD5 of the exported session key followed by the magic constant.
  Key16 signing_key = md5(key_input.view());
  // The sequence number is always 0, so every signature is computed as if for the first message.
  Bytes input = {0, 0, 0, 0};  // sequence number 0
  append(input, message);
  Key16 mac = hmac_md5(signing_key, input);
  OPENSSL_cleanse(signing_key.data(), signing_key.size());
  // A 16-byte signature: version 1, the first 8 bytes of the MAC, then sequence number 0.
  Bytes out = {1, 0, 0, 0};
  out.insert(out.end(), mac.begin(), mac.begin() + 8);
  append32(out, 0);
  return out;
}

// SPNEGO

Bytes spnego_init_token(std::span<const std::uint8_t> ntlm_negotiate) {
  // mechTypes [0] holds the mechanism list, and mechToken [2] holds an OCTET STRING with the
  // NEGOTIATE message.
  Bytes mech_types = der_wrap(0xa0, mech_type_list());
  Bytes mech_token = der_wrap(0xa2, der_wrap(0x04, ntlm_negotiate));
  Bytes init_body = mech_types;
  append(init_body, mech_token);
  Bytes neg_token_init = der_wrap(0xa0, der_wrap(0x30, init_body));
  // The outer [APPLICATION 0] token holds the SPNEGO OID followed by the [0] NegTokenInit
  // sequence.
  Bytes inner(SPNEGO_OID, SPNEGO_OID + sizeof(SPNEGO_OID));
  append(inner, neg_token_init);
  return der_wrap(0x60, inner);
}

// Expects a [1] NegTokenResp sequence. negState [0] must be one ENUMERATED byte and responseToken
// [2] an OCTET STRING; any other element, such as [1] or [3], is stepped over. Fields missing from
// the reply keep SpnegoReply's defaults.
SpnegoReply parse_spnego_reply(std::span<const std::uint8_t> token) {
  auto fail = [] { return Error(ErrorKind::DecodeError, "malformed SPNEGO reply"); };
  std::size_t at = 0;
  auto resp = der_take(token, at, 0xa1);
  if (!resp) throw fail();
  std::size_t r = 0;
  auto seq = der_take(*resp, r, 0x30);
  if (!seq) throw fail();
  SpnegoReply out;
  std::size_t s = 0;
  while (s < seq->size()) {
    std::uint8_t tag = (*seq)[s];
    // Each element is taken with its own tag, so unknown ones are skipped while their lengths are
    // still checked.
    auto item = der_take(*seq, s, tag);
    if (!item) throw fail();
    std::size_t i = 0;
    if (tag == 0xa0) {
      auto state = der_take(*item, i, 0x0a);
      if (!state || state->size() != 1) throw fail();
      out.neg_state = (*state)[0];
    } else if (tag == 0xa2) {
      auto bytes = der_take(*item, i, 0x04);
      if (!bytes) throw fail();
      out.response_token.assign(bytes->begin(), bytes->end());
    }
  }
  return out;
}

// The [2] responseToken carries the AUTHENTICATE message, and [3] mechListMIC carries the
// signature over the mechanism-list bytes from the initial token.
Bytes spnego_response_token(std::span<const std::uint8_t> ntlm_authenticate, const Client& client) {
  Bytes body = der_wrap(0xa2, der_wrap(0x04, ntlm_authenticate));
  append(body, der_wrap(0xa3, der_wrap(0x04, client.sign(mech_type_list()))));
  return der_wrap(0xa1, der_wrap(0x30, body));
}

}  // namespace quillmark::ca_probe::ntlm
