#pragma once

// An NTLMv2 client (MS-NLMP) for the connectivity probes: the three messages carried in HTTP
// `Authorization: NTLM` headers and, wrapped in SPNEGO, in an LDAP GSS-SPNEGO SASL bind.
// It never asks for signing or sealing and never exchanges a session key, so it works over TLS
// where the directory refuses those; it adds a MIC and, over TLS, channel bindings, so servers
// with Extended Protection or LDAP channel binding enforced accept it.

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::ca_probe::ntlm {

using Bytes = std::vector<std::uint8_t>;
using Key16 = std::array<std::uint8_t, 16>;
using Challenge8 = std::array<std::uint8_t, 8>;

// Negotiate flags (MS-NLMP 2.2.2.5) this client uses or reads.
inline constexpr std::uint32_t NEGOTIATE_UNICODE = 0x00000001;
inline constexpr std::uint32_t NEGOTIATE_OEM = 0x00000002;
inline constexpr std::uint32_t REQUEST_TARGET = 0x00000004;
inline constexpr std::uint32_t NEGOTIATE_SIGN = 0x00000010;
inline constexpr std::uint32_t NEGOTIATE_SEAL = 0x00000020;
inline constexpr std::uint32_t NEGOTIATE_NTLM = 0x00000200;
inline constexpr std::uint32_t NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr std::uint32_t NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr std::uint32_t NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr std::uint32_t NEGOTIATE_VERSION = 0x02000000;
inline constexpr std::uint32_t NEGOTIATE_128 = 0x20000000;
inline constexpr std::uint32_t NEGOTIATE_KEY_EXCH = 0x40000000;
inline constexpr std::uint32_t NEGOTIATE_56 = 0x80000000;

// AV pair identifiers (MS-NLMP 2.2.2.1).
inline constexpr std::uint16_t AV_EOL = 0;
inline constexpr std::uint16_t AV_NB_COMPUTER_NAME = 1;
inline constexpr std::uint16_t AV_NB_DOMAIN_NAME = 2;
inline constexpr std::uint16_t AV_FLAGS = 6;
inline constexpr std::uint16_t AV_TIMESTAMP = 7;
inline constexpr std::uint16_t AV_CHANNEL_BINDINGS = 10;

struct AvPair {
  std::uint16_t id = 0;
  Bytes value;
};

// ChallengeMessage is what the server's CHALLENGE_MESSAGE tells the client.
struct ChallengeMessage {
  std::uint32_t flags = 0;
  Challenge8 server_challenge{};
  Bytes target_name;          // as sent (UTF-16LE when the server chose Unicode)
  std::vector<AvPair> target_info;  // without the terminating MsvAvEOL
  Bytes raw;                  // the whole message, for the MIC
};

// parse_challenge decodes a CHALLENGE_MESSAGE, checking every offset and length against the
// buffer. Throws Error{DecodeError, "malformed NTLM challenge: {what}"} for anything else.
ChallengeMessage parse_challenge(std::span<const std::uint8_t> message);

// SecretBytes holds key material and wipes it with OPENSSL_cleanse when it goes away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(std::span<const std::uint8_t> data) : bytes_(data.begin(), data.end()) {}
  ~SecretBytes();
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> view() const { return bytes_; }
  void wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

// utf16le encodes UTF-8 text as UTF-16LE, upper-casing it first (per UTF-16 unit, as Windows
// does) when `upper` is set. Throws Error{InvalidArgument, "text is not valid UTF-8"}.
SecretBytes utf16le(std::string_view utf8, bool upper = false);

// ntowfv1 returns MD4(UTF-16LE(password)), the NT hash. ntowfv2 returns
// HMAC-MD5(NT hash, UTF-16LE(upper(user) + domain)), the NTLMv2 response key.
SecretBytes ntowfv1(std::string_view password);
SecretBytes ntowfv2(std::string_view password, std::string_view user, std::string_view domain);

// Ntlmv2Response is the NtChallengeResponse and the session base key derived with it.
struct Ntlmv2Response {
  Bytes nt_response;  // NTProofStr followed by the client's blob
  SecretBytes session_base_key;
};

// encode_av_pairs writes `pairs` followed by MsvAvEOL.
Bytes encode_av_pairs(const std::vector<AvPair>& pairs);

// ntlmv2_response computes the NtChallengeResponse over `target_info` (already encoded, with
// its MsvAvEOL) as MS-NLMP 3.3.2 describes; `timestamp` is in 100 ns units since 1601.
Ntlmv2Response ntlmv2_response(std::span<const std::uint8_t> response_key,
                               const Challenge8& server_challenge,
                               const Challenge8& client_challenge, std::uint64_t timestamp,
                               std::span<const std::uint8_t> target_info);

// lmv2_response returns HMAC-MD5(key, server || client challenge) followed by the client
// challenge (24 bytes).
Bytes lmv2_response(std::span<const std::uint8_t> response_key, const Challenge8& server_challenge,
                    const Challenge8& client_challenge);

// channel_bindings_hash returns the MD5 of the GSS channel bindings whose application data is
// the RFC 5929 `tls-server-end-point` binding of `server_cert`: SHA-256 of the certificate when
// its signature uses MD5, SHA-1 or no single digest, else its signature's digest.
Key16 channel_bindings_hash(const X509& server_cert);

// Windows FILETIME for now: 100 ns units since 1601-01-01.
std::uint64_t filetime_now();

// ClientOptions fixes what is otherwise random or taken from the clock; tests use it.
struct ClientOptions {
  std::optional<Challenge8> client_challenge;
  std::optional<std::uint64_t> timestamp;  // used when the server sends no MsvAvTimestamp
};

// Client runs one NTLM authentication for one user. It keeps the NTLMv2 response key (never
// the password) and wipes it when destroyed. Use negotiate() first, then authenticate() with
// the server's CHALLENGE_MESSAGE.
class Client {
 public:
  // `user` is sent as typed; `domain` may be empty (a UPN user name then carries its realm).
  // `channel_bindings` is the hash from channel_bindings_hash when the transport is TLS.
  Client(std::string_view user, std::string_view domain, std::string_view password,
         std::optional<Key16> channel_bindings = std::nullopt, ClientOptions options = {});

  // set_channel_bindings sets (or clears) the channel bindings before authenticate(); over
  // LDAP the server certificate is known only once the first leg has connected.
  void set_channel_bindings(std::optional<Key16> channel_bindings) {
    channel_bindings_ = channel_bindings;
  }

  // negotiate returns the NEGOTIATE_MESSAGE, with the VERSION field as Windows sends it.
  Bytes negotiate();

  // authenticate returns the AUTHENTICATE_MESSAGE answering `challenge` (the raw
  // CHALLENGE_MESSAGE), with a MIC. Throws Error{DecodeError, …} for a malformed challenge.
  Bytes authenticate(std::span<const std::uint8_t> challenge);

  // sign returns the client-to-server NTLM signature (MS-NLMP 3.4.4.2, sequence number 0) of
  // `message`, as SPNEGO's mechListMIC needs; valid after authenticate().
  Bytes sign(std::span<const std::uint8_t> message) const;

 private:
  Bytes user_;
  Bytes domain_;
  SecretBytes response_key_;
  std::optional<Key16> channel_bindings_;
  ClientOptions options_;
  Bytes negotiate_;
  SecretBytes exported_session_key_;
};

// SPNEGO (RFC 4178) envelope for the LDAP bind.

// spnego_init_token wraps a NEGOTIATE_MESSAGE in a GSS-API initial context token offering
// NTLMSSP alone.
Bytes spnego_init_token(std::span<const std::uint8_t> ntlm_negotiate);

// SpnegoReply is the acceptor's NegTokenResp.
struct SpnegoReply {
  std::optional<int> neg_state;  // 0 accept-completed, 1 accept-incomplete, 2 reject
  Bytes response_token;
};

// parse_spnego_reply decodes a NegTokenResp. Throws Error{DecodeError,
// "malformed SPNEGO reply"} when it is not one.
SpnegoReply parse_spnego_reply(std::span<const std::uint8_t> token);

// spnego_response_token wraps an AUTHENTICATE_MESSAGE in a NegTokenResp with the mechListMIC
// that `client` computes over the offered mechanism list.
Bytes spnego_response_token(std::span<const std::uint8_t> ntlm_authenticate, const Client& client);

}  // namespace quillmark::ca_probe::ntlm
