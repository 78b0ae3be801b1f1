#include "forward/transfer_pool.h"

namespace fl::forward {

using SteadyClock = std::chrono::steady_clock;

class TransferPool::Slot {
 public:
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    // One connection per slot: the slot is the unit the pool limits.
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    // The easy handle is never left in the multi handle between transfers.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  bool ok() const { return multi != nullptr && easy != nullptr; }

  CURLM* const multi;
  CURL* const easy;
  std::atomic<bool> cancelled{false};
  SteadyClock::time_point idle_since;
};

TransferPool::Lease::Lease(TransferPool* pool, std::unique_ptr<Slot> slot)
    : pool_(pool), slot_(std::move(slot)) {}

TransferPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), slot_(std::move(other.slot_)) {}

TransferPool::Lease::~Lease() {
  if (!slot_) return;
  // A returned handle points at nothing of the transfers it ran, and the
  // next lease finds it with every option at its default.
  Reset();
  pool_->Release(std::move(slot_));
}

CURL* TransferPool::Lease::easy() const {
  return slot_->easy;
}

void TransferPool::Lease::Reset() {
  curl_easy_reset(slot_->easy);
  if (pool_->share_ != nullptr) curl_easy_setopt(slot_->easy, CURLOPT_SHARE, pool_->share_);
}

TransferPool::Outcome TransferPool::Lease::Perform(const std::stop_token& stop) {
  Slot& slot = *slot_;
  slot.cancelled = false;
  if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK) {
    return Outcome{CURLE_FAILED_INIT};
  }
  Outcome outcome;
  {
    // curl_multi_wakeup may be called from any thread; it ends the poll
    // below at once.
    std::stop_callback on_stop(stop, [&slot] {
      slot.cancelled = true;
      curl_multi_wakeup(slot.multi);
    });
    for (;;) {
      if (slot.cancelled) {
        outcome = Outcome{CURLE_ABORTED_BY_CALLBACK, true, false};
        break;
      }
      if (pool_->closed_) {
        outcome = Outcome{CURLE_ABORTED_BY_CALLBACK, false, true};
        break;
      }
      int running = 0;
      curl_multi_perform(slot.multi, &running);
      int left = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          outcome.code = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(slot.multi, slot.easy);
  return outcome;
}

TransferPool::TransferPool(size_t max_idle, std::chrono::seconds max_idle_age)
    : max_idle_(max_idle), max_idle_age_(max_idle_age), share_(curl_share_init()) {
  if (share_ == nullptr) return;
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<TransferPool*>(user)->share_mu_[data].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<TransferPool*>(user)->share_mu_[data].unlock();
  };
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, +unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

TransferPool::~TransferPool() {
  Close();
  idle_.clear();  // before the share their handles point at
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void TransferPool::Close() {
  std::vector<std::unique_ptr<Slot>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Slot* slot : busy_) curl_multi_wakeup(slot->multi);
    drop.swap(idle_);
  }
}

std::optional<TransferPool::Lease> TransferPool::Acquire(bool* closed) {
  *closed = false;
  std::unique_ptr<Slot> slot;
  std::vector<std::unique_ptr<Slot>> expired;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      *closed = true;
      return std::nullopt;
    }
    // Idle slots are kept oldest first: the expired ones lead.
    const auto cutoff = SteadyClock::now() - max_idle_age_;
    size_t n = 0;
    while (n < idle_.size() && idle_[n]->idle_since < cutoff) ++n;
    if (n > 0) {
      expired.assign(std::make_move_iterator(idle_.begin()),
                     std::make_move_iterator(idle_.begin() + static_cast<ptrdiff_t>(n)));
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<ptrdiff_t>(n));
    }
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  expired.clear();  // closes their connections outside the lock
  if (!slot) {
    slot = std::make_unique<Slot>();
    if (!slot->ok()) return std::nullopt;
    if (share_ != nullptr) curl_easy_setopt(slot->easy, CURLOPT_SHARE, share_);
  }
  std::lock_guard lock(mu_);
  if (closed_) {
    *closed = true;
    return std::nullopt;  // the new slot is dropped once the lock is released
  }
  busy_.insert(slot.get());
  return Lease(this, std::move(slot));
}

void TransferPool::Release(std::unique_ptr<Slot> slot) {
  std::unique_ptr<Slot> drop;  // closed after the lock is released
  std::lock_guard lock(mu_);
  busy_.erase(slot.get());
  if (closed_ || idle_.size() >= max_idle_) {
    drop = std::move(slot);
    return;
  }
  slot->idle_since = SteadyClock::now();
  idle_.push_back(std::move(slot));
}

}  // namespace fl::forward
