// Runs libcurl transfers on the calling threads. A libcurl connection may
// only be used by one thread at a time, so each transfer borrows a slot (a
// multi handle with one easy handle and its own connection cache) for its
// whole duration; returned slots keep their idle connection for the next
// transfer. No hand-off to another thread happens on the way.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

namespace fl::forward {

class TransferPool {
 public:
  // How a transfer ended.
  struct Outcome {
    CURLcode code = CURLE_OK;
    bool cancelled = false;  // the caller's stop token was requested
    bool closed = false;     // the pool was closed first
  };

  class Slot;

  // A borrowed slot; goes back to the pool when destroyed. Its easy handle
  // starts with every option at its default.
  class Lease {
   public:
    Lease(TransferPool* pool, std::unique_ptr<Slot> slot);
    ~Lease();
    Lease(Lease&&) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;

    // The slot's easy handle, for setting up the next transfer.
    CURL* easy() const;
    // Puts every option of the easy handle back to its default, for another
    // transfer on the same lease.
    void Reset();
    // Runs the configured transfer to completion on this thread. A stop
    // request on `stop`, or closing the pool, aborts it at once.
    Outcome Perform(const std::stop_token& stop);

   private:
    TransferPool* pool_;
    std::unique_ptr<Slot> slot_;
  };

  // `max_idle`: slots (and so idle connections) kept in all; `max_idle_age`:
  // an idle slot older than this is closed rather than reused.
  TransferPool(size_t max_idle, std::chrono::seconds max_idle_age);
  // Closes the pool. Every lease must have been returned.
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // A slot for one transfer; empty when the pool is closed or libcurl is
  // out of memory (`closed` tells which).
  std::optional<Lease> Acquire(bool* closed);

  // Ends every running transfer with `closed` and refuses new ones.
  void Close();

 private:
  void Release(std::unique_ptr<Slot> slot);

  const size_t max_idle_;
  const std::chrono::seconds max_idle_age_;
  // DNS answers and TLS sessions are shared between slots; connections are
  // not (libcurl does not support using a shared pool from several threads).
  CURLSH* share_;
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // guarded by mu_, oldest first
  std::unordered_set<Slot*> busy_;           // guarded by mu_
};

}  // namespace fl::forward
