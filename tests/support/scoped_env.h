// An environment variable of the test process set for a while, for
// libraries that read the environment themselves (OpenSSL's SSL_CERT_FILE,
// the file of the system's trusted roots). Made before the threads that may
// read the environment start, and gone after they end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace fl::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // Puts back the value from before, or unsets it.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace fl::test
