/*
 * Turns error kinds into display names and formats any exception as "{kind}: {message}", treating
 * foreign exceptions as RuntimeError.
 */
#include "error.h"

namespace quillmark {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::RuntimeError: return "RuntimeError";
    case ErrorKind::IoError: return "IoError";
    case ErrorKind::DecodeError: return "DecodeError";
    case ErrorKind::CryptoError: return "CryptoError";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::TlsError: return "TlsError";
    case ErrorKind::NameResolution: return "NameResolution";
    case ErrorKind::NetworkError: return "NetworkError";
  }
  // Reached only by a value outside the listed enumerators, which is shown as a RuntimeError.
  return "RuntimeError";
}

std::string Error::summary() const {
  return std::string(kind_name(kind_)) + ": " + what();
}

std::string error_summary(const std::exception& e) {
  // Only quillmark::Error carries a kind; every other std::exception falls through to the generic
  // form.
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->summary();
  return std::string("RuntimeError: ") + e.what();
}

}  // namespace quillmark
