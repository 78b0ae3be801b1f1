// HTTP answers of the simulator, most of them in the gateway's JSON envelope
// {"code","message","request_id","data"}.
#pragma once

#include <atomic>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace fl::sim {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Safe to use from any thread; each envelope gets its own request_id.
class Answers {
 public:
  // An answer to `req` with this status and body, keeping its keep-alive.
  HttpResponse Answer(const HttpRequest& req, int status, std::string body,
                      std::string content_type = "application/json");
  // HTTP 200 with code 0, message "ok" and `data`.
  HttpResponse Ok(const HttpRequest& req, boost::json::value data);
  // A failure envelope (data null) with this HTTP status, code and message.
  HttpResponse Fail(const HttpRequest& req, int status, int64_t code, std::string_view message);

 private:
  std::string Envelope(int64_t code, std::string_view message, boost::json::value data);

  std::atomic<uint64_t> seq_{0};
};

}  // namespace fl::sim
