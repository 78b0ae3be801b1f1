#include "http/engine.h"

#include <curl/curl.h>

#include <unistd.h>
#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/text.h"

namespace fl::http {
namespace asio = boost::asio;

namespace {

// Idle easy handles kept for reuse; their connections live in the multi
// handle's pool, not in them.
constexpr size_t kMaxIdleHandles = 64;

// curl_global_init must run once before any handle is made and never be
// undone while handles exist; a function-local static does both.
void EnsureGlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header list that libcurl reads but that we own: the nodes are linked
// once, so building it takes linear time whatever the number of headers.
class HeaderLines {
 public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  curl_slist* Link() {
    nodes_.resize(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) {
      nodes_[i].data = lines_[i].data();
      nodes_[i].next = i + 1 < lines_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }
  size_t Bytes() const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.size() + 2;
    return n;
  }

 private:
  std::vector<std::string> lines_;
  std::vector<curl_slist> nodes_;
};

// libcurl refuses to build a request whose header block exceeds this.
constexpr size_t kMaxRequestHeaderBytes = 1 << 20;

using Clock = std::chrono::steady_clock;

}  // namespace

// One transfer in flight.
struct Transfer {
  Engine::Id id = 0;
  CURL* easy = nullptr;
  TransferParams params;
  Engine::Done done;
  HeaderLines header_lines;
  char error_buffer[CURL_ERROR_SIZE] = {};
  TransferResult result;
  // Header parsing state of the block being read.
  bool has_location = false;
  bool continuation_ok = false;  // the last header line may be continued
  size_t drained = 0;
};

// A socket libcurl asked us to watch.
struct Watch {
  explicit Watch(asio::io_context& ioc, curl_socket_t fd) : desc(ioc), fd(fd) {}
  asio::posix::stream_descriptor desc;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

struct Engine::Impl {
  Impl(asio::io_context& io, EngineLimits lim) : ioc(io), limits(lim), timer(io) {
    EnsureGlobalInit();
    multi = curl_multi_init();
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, limits.max_idle_connections);
    }
  }

  ~Impl() {
    closing = true;
    timer.cancel();
    for (auto& [easy, t] : transfers) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    transfers.clear();
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    idle.clear();
    // Closes the pooled connections; their sockets are reported removed.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    for (auto& [fd, w] : watches) Forget(*w);
  }

  // ---- libcurl callbacks -------------------------------------------------

  // Watches are found by descriptor number, never by libcurl's per-socket
  // pointer: that pointer could outlive a socket closed behind our back.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->Remove(fd);
      return 0;
    }
    auto it = self->watches.find(fd);
    if (it == self->watches.end()) {
      auto watch = std::make_shared<Watch>(self->ioc, fd);
      boost::system::error_code ec;
      watch->desc.assign(fd, ec);
      if (ec) return -1;  // libcurl fails the transfers on it
      it = self->watches.emplace(fd, std::move(watch)).first;
    }
    it->second->want = what;
    self->Arm(it->second);
    return 0;
  }

  // libcurl closes every socket through here, so a watch never outlives
  // its socket and a reused descriptor number starts afresh.
  static int OnCloseSocket(void* clientp, curl_socket_t fd) {
    static_cast<Impl*>(clientp)->Remove(fd);
    return ::close(fd);
  }

  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      // Nothing left to time: a set timer would keep the loop running.
      self->wanted.reset();
      if (self->armed) {
        self->armed.reset();
        self->timer.cancel();
      }
      return 0;
    }
    if (timeout_ms == 0) {
      // Never act from inside libcurl: "now" goes through the loop.
      self->PostAction();
      return 0;
    }
    const auto due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    self->wanted = due;
    // libcurl names each deadline once, so a later one must not be lost:
    // the timer only moves earlier, and when it fires before the deadline
    // libcurl wants, it is set again for that deadline.
    if (!self->armed || *self->armed > due) self->ArmTimer(due);
    return 0;
  }

  void ArmTimer(Clock::time_point due) {
    armed = due;
    timer.expires_at(due);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || closing) return;
      armed.reset();
      if (!wanted) return;
      if (*wanted > Clock::now()) {
        ArmTimer(*wanted);
        return;
      }
      wanted.reset();
      Action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void PostAction() {
    if (action_posted) return;
    action_posted = true;
    asio::post(ioc, [this, alive = std::weak_ptr<int>(life)] {
      if (alive.expired() || closing) return;
      action_posted = false;
      Action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    TransferResult& r = t->result;
    if (r.answered) return len;  // trailers are not headers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block (after an interim 1xx answer or a redirect).
      r.status = 0;
      r.reason.clear();
      r.headers.clear();
      t->has_location = false;
      t->continuation_ok = false;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        size_t i = 0;
        while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
          code = code * 10 + (rest[i++] - '0');
        }
        r.status = code;
        r.reason = std::string(TrimSpace(rest.substr(i)));
      }
      return len;
    }
    if (line.empty()) {
      if (r.status >= 200) {
        const bool redirect = IsRedirectStatus(r.status) && t->has_location;
        if (!(redirect && t->params.follow_redirects)) {
          r.answered = true;
          r.redirect = redirect;
        }
      }
      return len;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // A folded line continues the previous value.
      if (t->continuation_ok && !r.headers.empty()) {
        const std::string_view more = TrimSpace(line);
        if (!more.empty()) {
          r.headers.back().second += ' ';
          r.headers.back().second += more;
        }
      }
      return len;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      t->continuation_ok = false;
      return len;
    }
    std::string_view name = line.substr(0, colon);
    if (EqualsIgnoreAsciiCase(name, "location")) t->has_location = true;
    r.headers.emplace_back(std::string(name), std::string(TrimSpace(line.substr(colon + 1))));
    t->continuation_ok = true;
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    TransferResult& r = t->result;
    if (r.redirect) {
      // Read a little so the connection can be reused; more and it is dropped.
      t->drained += len;
      return t->drained > t->params.redirect_drain ? 0 : len;
    }
    const size_t room = t->params.max_body - std::min(t->params.max_body, r.body.size());
    if (len > room) {
      r.body.append(data, room);
      r.truncated = true;
      return 0;  // ends the transfer; the cut body is the answer
    }
    r.body.append(data, len);
    return len;
  }

  // ---- sockets -----------------------------------------------------------

  void Arm(const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, w](const boost::system::error_code& ec) {
                           w->reading = false;
                           if (w->removed || closing) return;
                           if (ec && ec != asio::error::operation_aborted) {
                             Action(w->fd, CURL_CSELECT_ERR);
                           } else if (!ec) {
                             Action(w->fd, CURL_CSELECT_IN);
                           }
                           if (!w->removed) Arm(w);
                         });
    }
    if ((w->want & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [this, w](const boost::system::error_code& ec) {
                           w->writing = false;
                           if (w->removed || closing) return;
                           if (ec && ec != asio::error::operation_aborted) {
                             Action(w->fd, CURL_CSELECT_ERR);
                           } else if (!ec) {
                             Action(w->fd, CURL_CSELECT_OUT);
                           }
                           if (!w->removed) Arm(w);
                         });
    }
  }

  // The descriptor is libcurl's: it is released, never closed, here.
  static void Forget(Watch& w) {
    w.removed = true;
    boost::system::error_code ec;
    w.desc.cancel(ec);
    (void)w.desc.release();
  }

  void Remove(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    Forget(*it->second);
    watches.erase(it);
  }

  // ---- transfers ---------------------------------------------------------

  void Action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    Collect();
  }

  // Reports the transfers that libcurl has finished.
  void Collect() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      Finish(easy, code, Failure::kNone);
    }
  }

  // Ends a transfer: with `forced` set (cancel, close) regardless of libcurl.
  void Finish(CURL* easy, CURLcode code, Failure forced) {
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    by_id.erase(t->id);
    TransferResult& r = t->result;
    if (forced != Failure::kNone) {
      r.failure = forced;
      r.error = "context canceled";
    } else if (code == CURLE_OK) {
      // Complete.
    } else if (code == CURLE_WRITE_ERROR && (r.truncated || r.redirect)) {
      // Cut on purpose: the answer as read so far is the result.
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      r.failure = Failure::kTimeout;
      r.error = Describe(*t, code);
    } else {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      r.error = Describe(*t, code);
      const bool refused = (code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED) ||
                           r.error.find("onnection refused") != std::string::npos;
      r.failure = refused && !r.answered ? Failure::kConnectionRefused : Failure::kOther;
    }
    if (!r.answered && forced == Failure::kNone && code == CURLE_OK) {
      // A complete transfer without a final header block (HTTP/0.9 is off).
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      r.status = static_cast<int>(status);
      r.answered = true;
    }
    curl_multi_remove_handle(multi, easy);
    Recycle(easy);
    // Reported from the loop, never from inside a caller of the engine.
    asio::post(ioc, [done = std::move(t->done), result = std::move(r)]() mutable {
      done(std::move(result));
    });
  }

  std::string Describe(const Transfer& t, CURLcode code) const {
    if (code == CURLE_OUT_OF_MEMORY && !t.result.answered) {
      // What libcurl reports for a header line longer than it accepts; a
      // real shortage of memory would have failed much earlier.
      return "response headers too large (libcurl accepts header lines of at most 100 KiB)";
    }
    return t.error_buffer[0] != '\0' ? t.error_buffer : curl_easy_strerror(code);
  }

  CURL* NewEasy() {
    if (!idle.empty()) {
      CURL* easy = idle.back();
      idle.pop_back();
      return easy;
    }
    return curl_easy_init();
  }

  void Recycle(CURL* easy) {
    if (idle.size() >= kMaxIdleHandles || closing) {
      curl_easy_cleanup(easy);
      return;
    }
    curl_easy_reset(easy);
    idle.push_back(easy);
  }

  void Configure(Transfer& t) {
    CURL* e = t.easy;
    const TransferParams& s = t.params;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(limits.max_idle_age.count()));
    if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, s.tls.verify ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, s.tls.verify ? 2L : 0L);
    if (!s.tls.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.tls.ca_file.c_str());
    // An explicit proxy ("" = none) and no exception list: the caller has
    // decided, and libcurl must not consult the environment itself.
    curl_easy_setopt(e, CURLOPT_PROXY, s.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, s.max_redirects);
    if (!s.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (s.timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
    }

    bool has_accept = false, has_type = false, has_expect = false;
    for (const auto& [name, value] : s.headers) {
      has_accept = has_accept || EqualsIgnoreAsciiCase(name, "Accept");
      has_type = has_type || EqualsIgnoreAsciiCase(name, "Content-Type");
      has_expect = has_expect || EqualsIgnoreAsciiCase(name, "Expect");
      // "Name;" is libcurl's way to send a header with an empty value.
      t.header_lines.Add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would add these on its own; the peer must see only ours.
    if (!has_accept) t.header_lines.Add("Accept:");
    if (!has_type) t.header_lines.Add("Content-Type:");
    if (!has_expect) t.header_lines.Add("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_lines.Link());

    if (s.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (s.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body->empty() ? "" : s.body->data());
      if (s.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str());
    } else if (s.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str());
    }
  }

  // Reports a transfer that never started.
  void FailAtOnce(Done done, Failure failure, std::string error) {
    TransferResult r;
    r.failure = failure;
    r.error = std::move(error);
    asio::post(ioc, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  asio::io_context& ioc;
  const EngineLimits limits;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  asio::steady_timer timer;
  std::optional<Clock::time_point> armed;   // when `timer` fires, if it is set
  std::optional<Clock::time_point> wanted;  // libcurl's next deadline, if any
  bool action_posted = false;               // a timeout action for "now" is on its way
  // Gone with the engine: what was posted to the loop then does nothing.
  std::shared_ptr<int> life = std::make_shared<int>(0);
  bool closing = false;   // being destroyed
  bool refusing = false;  // closed: new transfers fail at once
  Id next_id = 1;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers;
  std::unordered_map<Id, CURL*> by_id;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::vector<CURL*> idle;
};

Engine::Engine(asio::io_context& ioc, EngineLimits limits)
    : impl_(std::make_unique<Impl>(ioc, limits)) {}

Engine::~Engine() = default;

Engine::Id Engine::Start(TransferParams params, Done done) {
  Impl& m = *impl_;
  const Id id = m.next_id++;
  if (m.refusing) {
    m.FailAtOnce(std::move(done), Failure::kClosed, "context canceled");
    return id;
  }
  if (m.multi == nullptr) {
    m.FailAtOnce(std::move(done), Failure::kOther, "cannot create HTTP handle");
    return id;
  }
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->params = std::move(params);
  t->done = std::move(done);
  t->easy = m.NewEasy();
  if (t->easy == nullptr) {
    m.FailAtOnce(std::move(t->done), Failure::kOther, "cannot create HTTP handle");
    return id;
  }
  m.Configure(*t);
  if (t->header_lines.Bytes() > kMaxRequestHeaderBytes) {
    m.Recycle(t->easy);
    m.FailAtOnce(std::move(t->done), Failure::kOther,
                 "request headers too large (" + std::to_string(t->header_lines.Bytes()) +
                     " bytes, at most " + std::to_string(kMaxRequestHeaderBytes) + ")");
    return id;
  }
  CURL* easy = t->easy;
  if (curl_multi_add_handle(m.multi, easy) != CURLM_OK) {
    m.Recycle(easy);
    m.FailAtOnce(std::move(t->done), Failure::kOther, "cannot start transfer");
    return id;
  }
  m.by_id.emplace(id, easy);
  m.transfers.emplace(easy, std::move(t));
  return id;
}

void Engine::Cancel(Id id) {
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return;
  impl_->Finish(it->second, CURLE_OK, Failure::kCancelled);
}

void Engine::Close() {
  impl_->refusing = true;
  CancelAll();
}

void Engine::CancelAll() {
  std::vector<CURL*> all;
  all.reserve(impl_->transfers.size());
  for (const auto& [easy, t] : impl_->transfers) all.push_back(easy);
  for (CURL* easy : all) impl_->Finish(easy, CURLE_OK, Failure::kCancelled);
}

size_t Engine::Running() const {
  return impl_->transfers.size();
}

}  // namespace fl::http
