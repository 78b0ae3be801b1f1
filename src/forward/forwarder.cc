#include "forward/forwarder.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "forward/forwarded_headers.h"
#include "forward/url.h"
#include "http/header_rules.h"
#include "http/reference.h"

namespace fl::forward {

std::optional<Clock::time_point> DeadlineFromNow(const wire::RelayRequest& delivery) {
  if (delivery.timeout_ms <= 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(delivery.timeout_ms);
}
namespace asio = boost::asio;
using http::CanonicalHeaderKey;

namespace {

constexpr size_t kMaxBody = 65536;
// Like the body of a redirect answer, read only this much so the connection
// can be reused; more than that and the connection is dropped instead.
constexpr size_t kRedirectDrain = 2048;
constexpr int kMaxRequests = 10;
constexpr char kUserAgent[] = "fernloop-cli/" FL_FORWARD_VERSION;

// Headers the client always writes itself, whatever the header set holds:
// Host from the target URL and the framing from the body. Sending a
// caller's Content-Length or Transfer-Encoding beside the real body would
// desynchronise the connection.
bool WrittenByClient(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

int64_t Elapsed(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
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

// The header set of one hop as it is sent: values trimmed, the headers the
// client writes itself left out.
http::HeaderList HopHeaders(const HeaderMap& headers) {
  http::HeaderList list;
  list.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (WrittenByClient(name)) continue;
    list.emplace_back(name, std::string(TrimSpace(value)));
  }
  return list;
}

// The first value of each response header, under its canonical name.
HeaderMap FirstValues(http::HeaderList&& list) {
  HeaderMap out;
  for (auto& [name, value] : list) out.try_emplace(CanonicalHeaderKey(name), std::move(value));
  return out;
}

}  // namespace

Forwarder::Forwarder(http::Engine& engine, Options options, std::chrono::nanoseconds cap)
    : engine_(engine), options_([&] {
        if (options.timeout > cap) options.timeout = cap;
        return std::move(options);
      }()) {}

std::string Forwarder::TargetURL(const wire::RelayRequest& delivery) const {
  return forward::TargetURL(options_, delivery);
}

asio::awaitable<ForwardResult> Forwarder::Forward(std::optional<Clock::time_point> ctx_deadline,
                                                  const wire::RelayRequest& delivery) const {
  const auto start = Clock::now();
  auto fail = [&](FailureCode code, std::string detail = {}) {
    ForwardResult r;
    r.failure = Failure{code, std::move(detail)};
    r.duration_ms = Elapsed(start);
    return r;
  };

  const std::string target = TargetURL(delivery);
  const std::string method = delivery.method.empty() ? "GET" : delivery.method;
  if (!http::IsToken(method)) {
    co_return fail(FailureCode::kBuildRequestError, "net/http: invalid method " + Quote(method));
  }
  auto parsed = ParseURL(target);
  if (!parsed) co_return fail(FailureCode::kBuildRequestError, parsed.error().message());

  const std::string op = http::MethodLabel(method);
  auto network_error = [&](std::string_view url, std::string_view cause) {
    return fail(FailureCode::kNetworkError,
                op + " " + Quote(StripPassword(url)) + ": " + std::string(cause));
  };

  const HeaderMap headers = SentHeaders(options_, delivery);
  // The client writes header text as given, so a line break here would inject
  // headers: refuse before anything is sent. The value itself stays out of
  // the message, it may be a secret.
  for (const auto& [name, value] : headers) {
    if (!http::IsToken(name)) {
      co_return network_error(target, "net/http: invalid header field name " + Quote(name));
    }
    if (!http::ValidHeaderValue(value)) {
      co_return network_error(target, "net/http: invalid header field value for " + Quote(name));
    }
  }

  std::optional<Clock::time_point> deadline;
  if (options_.timeout > std::chrono::nanoseconds::zero()) deadline = start + options_.timeout;
  if (ctx_deadline && (!deadline || *ctx_deadline < *deadline)) deadline = ctx_deadline;

  const std::string first_host = AsciiLower(parsed->Hostname());
  std::string url = target;
  std::string hop_method = method;
  bool send_body = !delivery.body.empty();
  http::HeaderList hop_headers = HopHeaders(headers);
  for (int sent = 0;;) {
    http::TransferParams params;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return fail(FailureCode::kLocalTimeout);
      params.timeout = std::max(std::chrono::milliseconds(1),
                                std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    params.method = hop_method;
    params.url = url;
    params.headers = hop_headers;
    // POST, PUT and PATCH without body still announce a length of zero.
    if (send_body) {
      params.body = std::string_view(delivery.body);
    } else if (hop_method == "POST" || hop_method == "PUT" || hop_method == "PATCH") {
      params.body = std::string_view();
    }
    params.max_body = kMaxBody;
    params.redirect_drain = kRedirectDrain;
    params.user_agent = kUserAgent;
    params.tls = options_.tls;
    http::TransferResult hop = co_await engine_.Perform(std::move(params), asio::use_awaitable);
    ++sent;

    if (!hop.answered) {
      switch (hop.failure) {
        case http::Failure::kTimeout:
          // The transfer limit is the earlier of the client's limit and the
          // caller's deadline, so this covers both.
          co_return fail(FailureCode::kLocalTimeout);
        case http::Failure::kConnectionRefused:
          co_return fail(FailureCode::kConnectionRefused);
        default:
          co_return network_error(url, hop.error);
      }
    }
    // From here the endpoint has answered: a failed or cut body read still
    // leaves a response.

    if (hop.redirect) {
      std::string location;
      for (const auto& [name, value] : hop.headers) {
        if (EqualsIgnoreAsciiCase(name, "Location")) {
          location = value;
          break;
        }
      }
      if (sent >= kMaxRequests) {
        co_return network_error(location,
                                "stopped after " + std::to_string(kMaxRequests) + " redirects");
      }
      std::optional<std::string> next = http::ResolveReference(url, location);
      if (!next) {
        co_return network_error(url, "failed to parse Location header " + Quote(location));
      }
      url = std::move(*next);
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
        if (hop_method != "GET" && hop_method != "HEAD") hop_method = "GET";
        send_body = false;
      }
      HeaderMap next_headers = headers;
      auto next_url = ParseURL(url);
      if (!next_url || !IsDomainOrSubdomain(AsciiLower(next_url->Hostname()), first_host)) {
        std::erase_if(next_headers, [](const auto& kv) { return IsCredentialHeader(kv.first); });
      }
      hop_headers = HopHeaders(next_headers);
      continue;
    }

    ForwardResult result;
    result.status = hop.status;
    result.headers = FirstValues(std::move(hop.headers));
    result.body = std::move(hop.body);
    result.body_truncated = hop.truncated;
    result.duration_ms = Elapsed(start);
    co_return result;
  }
}

}  // namespace fl::forward
