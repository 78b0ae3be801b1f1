#include "tests/support/http_call.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>

namespace fl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Cap on the body kept in the result; a longer body is cut here and flagged as truncated.
constexpr size_t kMaxBody = 65536;

// State of one request, shared by the chained handlers; it is freed when the last handler holding
// it returns.
struct Call : std::enable_shared_from_this<Call> {
  Call(asio::any_io_executor ex, std::function<void(CallResult)> d)
      : stream(ex), done(std::move(d)), started(std::chrono::steady_clock::now()) {}

  // A null `done` means the result was already delivered, so any later call does nothing.
  void Finish(const error_code& ec) {
    if (!done) return;
    result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    // The bad-scheme path posts invalid_argument, which falls through to the generic branch as
    // "NETWORK_ERROR: " plus the error's message.
    if (ec == asio::error::connection_refused) {
      result.error = result.error_code = "CONNECTION_REFUSED";
    } else if (ec == beast::error::timeout) {
      result.error = result.error_code = "LOCAL_TIMEOUT";
    } else if (ec) {
      result.error_code = "NETWORK_ERROR";
      result.error = "NETWORK_ERROR: " + ec.message();
    }
    // On failure nothing partial survives: status is 0 and reason, headers and body are empty.
    if (!result.error.empty()) {
      result.status = 0;
      result.reason.clear();
      result.headers.clear();
      result.body.clear();
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    // `done` is taken and cleared before it runs, so a Finish reached from inside the callback
    // returns at once.
    auto d = std::move(done);
    done = nullptr;
    d(std::move(result));
  }

  beast::tcp_stream stream;
  std::function<void(CallResult)> done;
  std::chrono::steady_clock::time_point started;
  http::request<http::string_body> request;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  CallResult result;
};

}  // namespace

void HttpCall(asio::any_io_executor ex, std::string method, const std::string& url,
              const HeaderMap& headers, std::string body, std::chrono::milliseconds timeout,
              std::function<void(CallResult)> done) {
  auto call = std::make_shared<Call>(ex, std::move(done));
  // http://HOST:PORT/TARGET with an IP literal host.
  constexpr std::string_view kScheme = "http://";
  std::string_view rest(url);
  // Failures are posted, not called inline, so `done` always runs on `ex` and never before
  // HttpCall returns.
  if (rest.substr(0, kScheme.size()) != kScheme) {
    return asio::post(ex, [call] { call->Finish(asio::error::invalid_argument); });
  }
  rest.remove_prefix(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string authority(rest.substr(0, slash));
  const std::string target =
      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const size_t colon = authority.rfind(':');
  error_code ec;
  std::string host = authority.substr(0, colon);
  // Brackets around an IPv6 literal are stripped before parsing.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const auto address = asio::ip::make_address(host, ec);
  const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
  if (ec) return asio::post(ex, [call, ec] { call->Finish(ec); });

  auto& req = call->request;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool has_host = false;
  // insert rather than set, so repeated names and their spelling go out exactly as given.
  for (const auto& [name, value] : headers) {
    req.insert(name, value);
    has_host = has_host || beast::iequals(name, "host");
  }
  if (!has_host) req.set(http::field::host, authority);
  req.body() = std::move(body);
  // A POST with an empty body still gets "Content-Length: 0"; a GET with no body gets none.
  if (req.find(http::field::content_length) == req.end() &&
      (!req.body().empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req.content_length(req.body().size());
  }

  // One deadline covers connect, write and read together; reaching it ends the pending step with
  // beast's timeout, reported as LOCAL_TIMEOUT.
  call->stream.expires_after(timeout);
  call->stream.async_connect(
      tcp::endpoint(address, static_cast<uint16_t>(port)), [call](error_code ec) {
        if (ec) return call->Finish(ec);
        http::async_write(call->stream, call->request, [call](error_code ec, size_t) {
          if (ec) return call->Finish(ec);
          call->parser.emplace();
          // A body beyond 16 MiB fails the read, which is reported as NETWORK_ERROR.
          call->parser->body_limit(16u << 20);
          http::async_read(call->stream, call->buffer, *call->parser,
                           [call](error_code ec, size_t) {
                             if (ec) return call->Finish(ec);
                             const auto& res = call->parser->get();
                             call->result.status = res.result_int();
                             call->result.reason = std::string(res.reason());
                             for (const auto& field : res) {
                               const std::string name(field.name_string());
                               // emplace keeps the first value when a header name repeats.
                               call->result.headers.emplace(name, std::string(field.value()));
                             }
                             call->result.body = res.body().substr(0, kMaxBody);
                             call->result.body_truncated = res.body().size() > kMaxBody;
                             call->Finish({});
                           });
        });
      });
}

// io.run returns once no handler is pending, which is only after Finish has stored the result in
// `out`.
CallResult HttpCall(std::string method, const std::string& url, const HeaderMap& headers,
                    std::string body, std::chrono::milliseconds timeout) {
  asio::io_context io;
  CallResult out;
  HttpCall(io.get_executor(), std::move(method), url, headers, std::move(body), timeout,
           [&out](CallResult r) { out = std::move(r); });
  io.run();
  return out;
}

}  // namespace fl::test
