#include "forward/forwarder.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "forward/header_rules.h"
#include "forward/transfer_pool.h"
#include "forward/url.h"

namespace fl::forward {
namespace {

constexpr size_t kMaxBody = 65536;
// Like the body of a redirect answer, read only this much so the connection
// can be reused; more than that and the connection is dropped instead.
constexpr size_t kRedirectDrain = 2048;
constexpr int kMaxRequests = 10;
constexpr long kMaxIdleConnections = 100;
constexpr long kIdleSeconds = 90;
constexpr char kUserAgent[] = "fernloop-cli/" FL_FORWARD_VERSION;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Delivery headers that are never copied (lower-case names).
bool IsSkipped(std::string_view name) {
  std::string lower = Lower(name);
  return lower == "host" || lower == "content-length" || lower == "connection";
}

// Headers the client always writes itself, whatever the header set holds:
// Host from the target URL and the framing from the body. Sending a
// caller's Content-Length or Transfer-Encoding beside the real body would
// desynchronise the connection.
bool WrittenByClient(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

bool IsRedirect(int64_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t Elapsed(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// "GET" -> "Get", as the operation name of transport errors.
std::string OpName(std::string_view method) {
  if (method.empty()) return "";
  return std::string(method.substr(0, 1)) + Lower(method.substr(1));
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Authorization and cookies follow a redirect only to the same host or one
// of its subdomains.
bool IsDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool IsCredentialHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

// One request and its response.
struct Hop {
  int64_t status = 0;
  HeaderMap headers;
  std::string* last_value = nullptr;  // for folded continuation lines
  bool headers_done = false;          // the final header block has ended
  bool redirecting = false;           // a redirect answer that will be followed
  std::string body;
  size_t drained = 0;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * count;
  if (hop->headers_done) return len;  // trailers are not headers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block (an interim 1xx answer came before).
    hop->status = 0;
    hop->headers.clear();
    hop->last_value = nullptr;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int64_t code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      hop->status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (hop->status >= 200) {
      hop->headers_done = true;
      hop->redirecting = IsRedirect(hop->status) && hop->headers.count("Location") != 0;
    }
    return len;
  }
  if (line[0] == ' ' || line[0] == '\t') {
    if (hop->last_value != nullptr) {
      std::string_view more = TrimSpace(line);
      if (!more.empty()) *hop->last_value += " " + std::string(more);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  auto [it, inserted] = hop->headers.try_emplace(CanonicalHeaderKey(line.substr(0, colon)),
                                                 TrimSpace(line.substr(colon + 1)));
  hop->last_value = inserted ? &it->second : nullptr;
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * count;
  if (hop->redirecting) {
    hop->drained += len;
    return hop->drained > kRedirectDrain ? 0 : len;
  }
  const size_t room = kMaxBody - hop->body.size();
  hop->body.append(data, std::min(len, room));
  // One byte past the kept maximum ends the read: memory stays bounded.
  return len > room ? 0 : len;
}

bool IsConnRefused(const TransferPool::Outcome& outcome, long os_errno, std::string_view cause) {
  return (outcome.code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED) ||
         cause.find("connection refused") != std::string_view::npos;
}

// A transfer that ended before any answer: either a fixed failure code or
// the cause for a NETWORK_ERROR.
struct Failure {
  std::string code;
  std::string cause;
};

Failure ClassifyError(const TransferPool::Outcome& outcome, long os_errno,
                      const char* error_buffer) {
  if (outcome.closed) return {"", "forwarder closed"};
  if (outcome.cancelled) return {"", "context canceled"};
  // The transfer limit is the earlier of the client's limit and the caller's
  // deadline, so this covers both.
  if (outcome.code == CURLE_OPERATION_TIMEDOUT) return {"LOCAL_TIMEOUT", ""};
  std::string cause = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(outcome.code);
  if (IsConnRefused(outcome, os_errno, cause)) return {"CONNECTION_REFUSED", ""};
  return {"", std::move(cause)};
}

// The Location of a redirect resolved against the URL that answered. Done
// here rather than by libcurl, which drops it when the body read is cut.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  // The flags libcurl itself uses when it follows a redirect.
  const unsigned int flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
  if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, ref.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

SlistPtr BuildHeaderList(const HeaderMap& headers) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : headers) {
    if (WrittenByClient(name)) continue;
    std::string_view v = TrimSpace(value);
    // "Name;" is libcurl's way to send a header with an empty value.
    add(v.empty() ? name + ";" : name + ": " + std::string(v));
  }
  // libcurl would add these on its own; the endpoint must see only ours.
  for (const char* own : {"Accept", "Content-Type", "Expect"}) {
    if (headers.count(own) == 0) add(std::string(own) + ":");
  }
  return SlistPtr(list);
}

// Sets up a freshly reset handle.
void SetUp(CURL* easy, const std::string& url, const std::string& method, const std::string* body,
           curl_slist* headers, Hop* hop, char* error_buffer, long timeout_ms) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, hop);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (body != nullptr || method == "POST" || method == "PUT" || method == "PATCH") {
    // POST, PUT and PATCH without body still announce a length of zero.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

}  // namespace

struct Forwarder::Impl {
  struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
  };

  explicit Impl(std::chrono::nanoseconds limit) : client_timeout(limit) {}

  // Counts a running Forward call; false once the forwarder is closing.
  bool Enter() {
    std::lock_guard lock(mu);
    if (closing) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu);
    if (--active == 0) idle.notify_all();
  }

  CurlGlobal global;  // first: libcurl is ready before, and torn down after, the pool
  const std::chrono::nanoseconds client_timeout;
  TransferPool pool{kMaxIdleConnections, std::chrono::seconds(kIdleSeconds)};
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;        // guarded by mu
  bool closing = false;  // guarded by mu
};

Forwarder::Forwarder(std::string host_, int64_t port_, std::chrono::nanoseconds timeout_,
                     std::chrono::nanoseconds cap)
    : host(std::move(host_)),
      port(port_),
      timeout(timeout_ > cap ? cap : timeout_),
      impl_(std::make_unique<Impl>(timeout)) {}

Forwarder::~Forwarder() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->pool.Close();
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->active == 0; });
}

std::unique_ptr<Forwarder> NewForwarder(std::string host, int64_t port,
                                        std::chrono::nanoseconds timeout) {
  return std::make_unique<Forwarder>(std::move(host), port, timeout);
}

std::string Forwarder::TargetURL(const relay::RelayRequest& delivery) const {
  std::string path = delivery.path.empty() ? "/" : delivery.path;
  if (!path_prefix.empty()) {
    std::string prefix = path_prefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    size_t first = path.find_first_not_of('/');
    path = prefix + "/" + (first == std::string::npos ? "" : path.substr(first));
  }
  Url base = FallbackURL(host, port);
  if (auto endpoint = ParseEndpointURL(delivery.endpoint_url)) base = std::move(*endpoint);
  base.path = std::move(path);
  if (!delivery.query.empty()) base.raw_query = EncodeQuery(delivery.query);
  return base.String();
}

ForwardResult Forwarder::Forward(const Context& ctx, const relay::RelayRequest& delivery) const {
  const auto start = Clock::now();
  auto fail = [&](std::string error) {
    ForwardResult r;
    r.error = std::move(error);
    r.duration_ms = Elapsed(start);
    return r;
  };

  const std::string target = TargetURL(delivery);
  const std::string method = delivery.method.empty() ? "GET" : delivery.method;
  if (!IsToken(method)) {
    return fail("BUILD_REQUEST_ERROR: net/http: invalid method " + Quote(method));
  }
  auto parsed = ParseURL(target);
  if (!parsed) return fail("BUILD_REQUEST_ERROR: " + parsed.error().message());

  const std::string op = OpName(method);
  auto network_error = [&](std::string_view url, std::string_view cause) {
    return fail("NETWORK_ERROR: " + op + " " + Quote(StripPassword(url)) + ": " +
                std::string(cause));
  };

  if (!impl_->Enter()) return network_error(target, "forwarder closed");
  struct LeaveOnExit {
    Impl& impl;
    ~LeaveOnExit() { impl.Leave(); }
  } leave{*impl_};

  HeaderMap headers;
  for (const auto& [name, value] : delivery.headers) {
    if (IsSkipped(name)) continue;
    headers[CanonicalHeaderKey(name)] = value;
  }
  headers[CanonicalHeaderKey("X-FernLoop-Session-ID")] = session_id;
  headers[CanonicalHeaderKey("X-FernLoop-Request-ID")] = delivery.request_id;
  headers[CanonicalHeaderKey("X-FernLoop-Debug")] = "true";
  for (const auto& [name, value] : extra_headers) headers[CanonicalHeaderKey(name)] = value;
  // libcurl writes header text as given, so a line break here would inject
  // headers: refuse before anything is sent. The value itself stays out of
  // the message, it may be a secret.
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) {
      return network_error(target, "net/http: invalid header field name " + Quote(name));
    }
    if (!ValidHeaderValue(value)) {
      return network_error(target, "net/http: invalid header field value for " + Quote(name));
    }
  }

  std::optional<Clock::time_point> deadline;
  if (impl_->client_timeout > std::chrono::nanoseconds::zero()) {
    deadline = start + impl_->client_timeout;
  }
  if (ctx.deadline && (!deadline || *ctx.deadline < *deadline)) deadline = ctx.deadline;

  // Declared before the lease, whose handle points at them until it goes
  // back to the pool (which resets it).
  char error_buffer[CURL_ERROR_SIZE];
  SlistPtr list;
  bool closed = false;
  std::optional<TransferPool::Lease> lease = impl_->pool.Acquire(&closed);
  if (!lease) return network_error(target, closed ? "forwarder closed" : "out of memory");
  CURL* const easy = lease->easy();

  const std::string first_host = Lower(parsed->Hostname());
  std::string url = target;
  std::string hop_method = method;
  bool send_body = !delivery.body.empty();
  HeaderMap hop_headers = headers;
  for (int sent = 0;;) {
    if (ctx.stop.stop_requested()) return network_error(url, "context canceled");
    long timeout_ms = 0;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return fail("LOCAL_TIMEOUT");
      timeout_ms = static_cast<long>(
          std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }

    Hop hop;
    error_buffer[0] = '\0';
    list = BuildHeaderList(hop_headers);
    if (sent > 0) lease->Reset();  // a redirect: nothing of the last hop carries over
    SetUp(easy, url, hop_method, send_body ? &delivery.body : nullptr, list.get(), &hop,
          error_buffer, timeout_ms);
    TransferPool::Outcome outcome = lease->Perform(ctx.stop);
    ++sent;

    if (!hop.headers_done) {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      Failure failure = ClassifyError(outcome, os_errno, error_buffer);
      if (!failure.code.empty()) return fail(failure.code);
      return network_error(url, failure.cause);
    }
    // From here the endpoint has answered: a failed or cut body read still
    // leaves a response.

    if (hop.redirecting) {
      const std::string location = hop.headers["Location"];
      if (sent >= kMaxRequests) {
        return network_error(location,
                             "stopped after " + std::to_string(kMaxRequests) + " redirects");
      }
      std::optional<std::string> next = ResolveReference(url, location);
      if (!next) {
        return network_error(url, "failed to parse Location header " + Quote(location));
      }
      url = std::move(*next);
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
        if (hop_method != "GET" && hop_method != "HEAD") hop_method = "GET";
        send_body = false;
      }
      hop_headers = headers;
      auto next_url = ParseURL(url);
      if (!next_url || !IsDomainOrSubdomain(Lower(next_url->Hostname()), first_host)) {
        std::erase_if(hop_headers, [](const auto& kv) { return IsCredentialHeader(kv.first); });
      }
      continue;
    }

    ForwardResult result;
    result.status = hop.status;
    result.headers = std::move(hop.headers);
    result.body = std::move(hop.body);
    result.duration_ms = Elapsed(start);
    return result;
  }
}

}  // namespace fl::forward
