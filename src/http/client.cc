/*
 * Sends one HTTP request at a time for a caller: Client::Do validates the request, picks the
 * sooner of the client's timeout and the context's deadline, and fills TransferParams for the
 * Engine. The engine's io_context is driven on the calling thread under mu_ until the engine's
 * done callback sets the result, while a stop callback posts Cancel into that loop. The engine's
 * Failure is then mapped to a prefixed Error, or to Response::read_error when the final answer's
 * headers had already arrived.
 */
#include "http/client.h"

#include <boost/asio/post.hpp>
#include <stop_token>

#include "base/text.h"
#include "http/header_rules.h"
#include "http/proxy.h"
#include "http/url_parts.h"

namespace fl::http {
namespace {

// Lower-cases the text before the first "://", or returns "" when there is none; for example,
// "/api/cli/auth/login" yields "", which Do reports as unsupported protocol scheme "".
std::string SchemeOf(std::string_view url) {
  const size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  return AsciiLower(url.substr(0, p));
}

}  // namespace

Status UrlHostPort(const std::string& url, std::string* host, std::string* port) {
  auto parts = SplitUrl(url);
  if (!parts) return parts.error();
  *host = parts->host;
  *port = parts->port;
  return Status::Ok();
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreAsciiCase(k, name)) return v;
  }
  return "";
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), engine_(std::make_unique<Engine>(ioc_)) {
  // An empty lookup falls back to the process environment, so ProxyForURL below gets a lookup to
  // read.
  if (!options_.env) options_.env = ProcessEnv();
}

Client::~Client() = default;

Status Client::Validate(const Request& request) {
  if (!IsToken(request.method)) return Error("net/http: invalid method " + Quote(request.method));
  for (char c : request.url) {
    const auto u = static_cast<unsigned char>(c);
    // Rejects bytes below 0x20, including tab, CR and LF, as well as DEL anywhere in the URL,
    // before anything is parsed.
    if (u < 0x20 || u == 0x7f) {
      return Error("parse " + Quote(request.url) + ": net/url: invalid control character in URL");
    }
  }
  const std::string scheme = SchemeOf(request.url);
  // Only http and https URLs are split here; other schemes pass Validate and are refused by Do
  // with "unsupported protocol scheme".
  if (scheme == "http" || scheme == "https") {
    std::string host, port;
    if (Status st = UrlHostPort(request.url, &host, &port); !st) {
      return Error("parse " + Quote(request.url) + ": " + st.error().message());
    }
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Error("net/http: invalid header field name " + Quote(name));
    // The value is never quoted: it may be a secret.
    if (!ValidHeaderValue(value)) {
      return Error("net/http: invalid header field value for " + Quote(name));
    }
  }
  return Status::Ok();
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  const ClientOptions& opt = options_;
  if (Status st = Validate(request); !st) return st.error();
  // The prefix of every later error, such as `Post "<url>": ` for POST, as the tests expect.
  const std::string where = MethodLabel(request.method) + " " + Quote(request.url) + ": ";

  const std::string scheme = SchemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    return Error(where + "unsupported protocol scheme " + Quote(scheme));
  }
  // A context cancelled before the call fails without starting a transfer.
  if (ctx.Cancelled()) return Error(where + "context canceled", ErrorKind::kCancelled);

  // The sooner of the client's limit and the caller's deadline.
  using std::chrono::milliseconds;
  std::optional<milliseconds> limit;
  bool limit_is_deadline = false;
  if (opt.timeout.count() > 0) limit = opt.timeout;
  if (ctx.deadline) {
    // Rounds up, so a deadline 0.3 ms away counts as 1 ms rather than as already passed. With a
    // 200 ms deadline and the default 30000 ms timeout, limit becomes 200 and a timeout reads
    // "context deadline exceeded".
    const auto left = std::chrono::ceil<milliseconds>(*ctx.deadline - Clock::now());
    if (left.count() <= 0) return Error(where + "context deadline exceeded", ErrorKind::kTimeout);
    // On a tie the client's own timeout is kept, and the message names Client.Timeout.
    if (!limit || left < *limit) {
      limit = left;
      limit_is_deadline = true;
    }
  }

  TransferParams params;
  params.method = request.method;
  params.url = request.url;
  params.headers = request.headers;
  if (request.body) {
    params.body = std::string_view(*request.body);
  } else if (request.method == "POST") {
    params.body = std::string_view();
  }
  // Without a limit the timeout is left unset, and Engine::Start arms no timer unless it is above
  // zero.
  if (limit) params.timeout = *limit;
  params.max_body = opt.max_body;
  params.follow_redirects = opt.follow_redirects;
  params.max_redirects = opt.max_redirects;
  if (opt.proxy_from_environment) {
    std::string host, port;
    if (Status st = UrlHostPort(request.url, &host, &port); !st) {
      return Error(where + st.error().message());
    }
    params.proxy = ProxyForURL(scheme, host, port, opt.env);
  }

  TransferResult r;
  {
    // The io_context and engine are shared by every call; the lock makes concurrent Do calls take
    // turns.
    std::lock_guard lock(mu_);
    bool finished = false;
    // The engine posts the callback onto ioc_, so it runs inside run_one below, while r and
    // finished are still in scope.
    const Engine::Id id = engine_->Start(std::move(params), [&](TransferResult result) {
      r = std::move(result);
      finished = true;
    });
    // Cancellation from another thread reaches the loop through a post.
    std::stop_callback on_stop(
        ctx.stop, [this, id] { boost::asio::post(ioc_, [this, id] { engine_->Cancel(id); }); });
    // A run_one that earlier ran out of work leaves the context stopped; without restart, later
    // calls would return at once.
    ioc_.restart();
    // Stops when the callback has run or no counted work is left; pooled connections' waits are
    // uncounted and do not keep the loop alive.
    while (!finished && ioc_.run_one() > 0) {
    }
  }

  Response response;
  response.status = r.status;
  response.reason = std::move(r.reason);
  response.headers = std::move(r.headers);
  response.body = std::move(r.body);
  response.truncated = r.truncated;

  std::optional<Error> failure;
  switch (r.failure) {
    case Failure::kNone:
      break;
    case Failure::kCancelled:
    case Failure::kClosed:
      // kClosed comes from an engine being shut down, and reads like a cancellation to the caller.
      failure = Error(where + "context canceled", ErrorKind::kCancelled);
      break;
    case Failure::kTimeout:
      // A 200 ms client timeout yields "Client.Timeout exceeded after 200 ms".
      failure = limit_is_deadline ? Error(where + "context deadline exceeded", ErrorKind::kTimeout)
                                  : Error(where + "Client.Timeout exceeded after " +
                                              std::to_string(limit ? limit->count() : 0) + " ms",
                                          ErrorKind::kTimeout);
      break;
    case Failure::kConnectionRefused:
    case Failure::kOther:
      failure = Error(where + r.error);
      break;
  }
  if (failure) {
    // r.answered is set once the final answer's header block is in, so a body cut short is
    // returned with read_error and with the part of the body that arrived.
    if (!r.answered) return *failure;
    response.read_error = std::move(failure);
  }
  return response;
}

}  // namespace fl::http
