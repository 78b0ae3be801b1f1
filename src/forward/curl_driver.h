// Runs libcurl transfers for any number of calling threads on one driver
// thread. libcurl handles must not share connections across threads, so a
// single multi handle owns the connection pool and every transfer goes
// through it; callers block until their own transfer is done.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace fl::forward {

class CurlDriver {
 public:
  // How a submitted transfer ended.
  struct Outcome {
    CURLcode code = CURLE_OK;
    bool cancelled = false;  // the caller's stop token was requested
    bool closed = false;     // the driver was shut down first
  };

  // `max_connects`: idle connections kept in the pool in all.
  explicit CurlDriver(long max_connects);
  // Shuts down (see Close) and joins the driver thread.
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // Runs the configured `easy` handle to completion and returns its outcome.
  // A stop request on `stop` aborts the transfer. The handle's
  // CURLOPT_PRIVATE belongs to the driver.
  Outcome Perform(CURL* easy, const std::stop_token& stop);

  // Ends every running transfer and refuses new ones, all with `closed`.
  void Close();

 private:
  struct Job;

  void Cancel(uint64_t id);
  void Run();

  CURLM* multi_;
  std::mutex mu_;
  bool closing_ = false;           // guarded by mu_
  uint64_t next_id_ = 0;           // guarded by mu_
  std::vector<Job*> incoming_;     // guarded by mu_
  std::vector<uint64_t> cancels_;  // guarded by mu_
  std::jthread thread_;            // last: starts after, and ends before, the rest
};

}  // namespace fl::forward
