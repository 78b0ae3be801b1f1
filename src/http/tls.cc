/*
 * Checks a CA file before use: stat rejects a missing path or a directory by name, then the opened
 * file must yield a PEM certificate, which is read only to be freed.
 */
#include "http/tls.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace fl::http {

Status CheckCaFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error("open " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return Error(path + " is a directory");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Error("open " + path + ": " + std::strerror(errno));
  // Only the first certificate is parsed; any after it are not looked at.
  X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return Error("no PEM certificate in " + path);
  X509_free(cert);
  return Status::Ok();
}

}  // namespace fl::http
