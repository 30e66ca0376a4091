#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmark {

// The few kinds of failure an operator needs to tell apart. The kind's name appears in error
// summaries, so it is written for the operator: "TlsError: certificate verify failed".
enum class ErrorKind {
  InvalidArgument,    // the caller's input is refused
  RuntimeError,       // an operation could not complete for another reason
  IoError,            // a file or folder could not be read or written
  DecodeError,        // bytes that should be text, JSON or ASN.1 are not
  CryptoError,        // the cryptographic layer refused, with its own message
  ConnectionRefused,  // nothing listens at the address
  Timeout,            // a network step did not finish in time
  TlsError,           // a TLS handshake or record failed
  NameResolution,     // a host name could not be resolved
  NetworkError,       // any other socket-level failure
};

// kind_name returns the display name of `kind`, e.g. "InvalidArgument".
std::string_view kind_name(ErrorKind kind);

// Error is the one exception type of the toolkit and the stores: a kind and a message that the
// pages show word for word.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  std::string message() const { return what(); }
  // summary returns "{kind}: {message}".
  std::string summary() const;

 private:
  ErrorKind kind_;
};

// error_summary returns "{kind}: {message}" for any exception: our Error by its kind, anything
// else as a RuntimeError.
std::string error_summary(const std::exception& e);

}  // namespace quillmark
