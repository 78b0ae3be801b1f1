/*
 * Perform queues a Job on the caller's stack under mu_, wakes the multi handle and blocks on the
 * Job's promise. The driver thread in Run takes queued jobs and cancels in one swap, then adds
 * handles, aborts cancelled ones and drives the transfers. It sets each promise from a finished
 * message. Close sets closing_ and wakes Run, which ends every active job as closed and returns.
 */
#include "forward/curl_driver.h"

#include <future>
#include <unordered_map>

namespace fl::forward {

struct CurlDriver::Job {
  uint64_t id = 0;
  CURL* easy = nullptr;
  std::promise<Outcome> done;
};

CurlDriver::CurlDriver(long max_connects) : multi_(curl_multi_init()) {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connects);
  thread_ = std::jthread([this] { Run(); });
}

CurlDriver::~CurlDriver() {
  Close();
  if (thread_.joinable()) thread_.join();
  curl_multi_cleanup(multi_);
}

void CurlDriver::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  curl_multi_wakeup(multi_);
}

CurlDriver::Outcome CurlDriver::Perform(CURL* easy, const std::stop_token& stop) {
  Job job;
  job.easy = easy;
  std::future<Outcome> result = job.done.get_future();
  {
    std::lock_guard lock(mu_);
    if (closing_) return Outcome{CURLE_ABORTED_BY_CALLBACK, false, true};
    // Ids start at 1 and only rise, so a Cancel that arrives after its job finished finds no
    // active entry and is ignored.
    job.id = ++next_id_;
    incoming_.push_back(&job);
  }
  curl_multi_wakeup(multi_);
  // From here the driver owns the job until it sets the promise.
  std::stop_callback on_stop(stop, [this, id = job.id] { Cancel(id); });
  return result.get();
}

void CurlDriver::Cancel(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

void CurlDriver::Run() {
  std::unordered_map<uint64_t, Job*> active;
  // Hands the outcome over; the job may be gone right after.
  auto finish = [&](Job* job, Outcome outcome) {
    curl_multi_remove_handle(multi_, job->easy);
    active.erase(job->id);
    job->done.set_value(outcome);
  };

  for (;;) {
    std::vector<Job*> adds;
    std::vector<uint64_t> cancels;
    bool closing;
    {
      std::lock_guard lock(mu_);
      adds.swap(incoming_);
      cancels.swap(cancels_);
      closing = closing_;
    }
    for (Job* job : adds) {
      curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job);
      if (curl_multi_add_handle(multi_, job->easy) != CURLM_OK) {
        job->done.set_value(Outcome{CURLE_FAILED_INIT});
        continue;
      }
      active.emplace(job->id, job);
    }
    // Cancels run after the adds, so a job and its cancel taken in the same swap still meet.
    for (uint64_t id : cancels) {
      if (auto it = active.find(id); it != active.end()) {
        finish(it->second, Outcome{CURLE_ABORTED_BY_CALLBACK, true, false});
      }
    }
    if (closing) {
      while (!active.empty()) {
        finish(active.begin()->second, Outcome{CURLE_ABORTED_BY_CALLBACK, false, true});
      }
      return;
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      Job* job = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
      finish(job, Outcome{code});
    }
    // Waits for socket activity or a curl_multi_wakeup, at most 1000 ms.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace fl::forward
