// Certificate checks of HTTPS requests (carried out by the stream seam,
// tls_stream.h).
#pragma once

#include <string>

#include "base/error.h"

namespace fl::http {

// Certificate checks of HTTPS transfers.
struct TlsOptions {
  bool verify = true;   // false: neither the certificate nor the host name is checked
  std::string ca_file;  // PEM certificates trusted in addition to the system's
};

// Checks that `path` is a readable file holding at least one PEM
// certificate. Errors: "open <path>: <reason>", "<path> is a directory",
// "no PEM certificate in <path>".
Status CheckCaFile(const std::string& path);

}  // namespace fl::http
