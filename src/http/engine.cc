#include "http/engine.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <list>
#include <unordered_map>

#include "base/hostport.h"
#include "base/text.h"
#include "http/reference.h"
#include "http/tls_stream.h"
#include "http/tunnel.h"
#include "http/url_parts.h"

namespace fl::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// A request whose header block is larger than this is refused unsent.
constexpr size_t kMaxRequestHeaderBytes = 1 << 20;
// An answer's header block may hold at most this much, one line at most
// kMaxHeaderLine; both are far above what any server sends.
constexpr uint32_t kMaxResponseHeaderBytes = 1 << 20;
constexpr size_t kMaxHeaderLine = 100 * 1024;
// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;

// A 1xx answer; a status below 100 is a final answer like any other.
bool IsInformational(int status) {
  return status >= 100 && status < 200;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods that a server may see twice without harm.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// A request that says "Connection: close" gets its connection closed after
// the answer, as it asked.
bool AsksToClose(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoreAsciiCase(name, "Connection") &&
        EqualsIgnoreAsciiCase(TrimSpace(value), "close")) {
      return true;
    }
  }
  return false;
}

bool IsCredentialHeader(std::string_view name) {
  return EqualsIgnoreAsciiCase(name, "Authorization") || EqualsIgnoreAsciiCase(name, "Cookie") ||
         EqualsIgnoreAsciiCase(name, "Proxy-Authorization");
}

// An error code's text in the lower-case style of the other causes.
std::string Words(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = AsciiLower(m[0]);
  return m;
}

// Servers send header blocks that Beast's strict parser refuses but every
// general-purpose client reads: lines that end in a bare LF, and control
// bytes inside values. The block is handed to the parser with CR LF line
// ends and each such byte escaped as kEscape and a code above 0x7f, which
// the parser takes as text; field values and the reason are unescaped after.
constexpr unsigned char kEscape = 0xff;

// Where the header block at the front of `data` ends (just past its blank
// line), or npos; the search resumes at `from`.
size_t HeaderBlockEnd(std::string_view data, size_t from) {
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::string EscapeHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  for (size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\r' && i + 1 < head.size() && head[i + 1] == '\n') {
      // The LF writes the line end.
    } else if ((c < 0x20 && c != '\t') || c == 0x7f || c == kEscape) {
      out += static_cast<char>(kEscape);
      out += static_cast<char>(c < 0x20 ? 0x80 + c : (c == 0x7f ? 0xa0 : 0xa1));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string UnescapeHead(std::string_view text) {
  if (text.find(static_cast<char>(kEscape)) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != kEscape || i + 1 == text.size()) {
      out += static_cast<char>(c);
      continue;
    }
    const auto code = static_cast<unsigned char>(text[++i]);
    out += static_cast<char>(code < 0xa0 ? code - 0x80 : (code == 0xa0 ? 0x7f : kEscape));
  }
  return out;
}

// Reads one answer's header block and body into a TransferResult: Beast's
// parser with the program's limits on top. The body of a final answer is
// kept up to `max_body`; a redirect's body is not kept, and only
// `redirect_drain` bytes of it are read.
class AnswerParser final : public beast::http::basic_parser<false> {
 public:
  AnswerParser(TransferResult& result, const TransferParams& params) : r_(result), p_(params) {
    header_limit(kMaxResponseHeaderBytes);
    body_limit(boost::none);
    eager(true);
  }

  // The answer was cut at a limit: reading stopped on purpose.
  bool cut() const { return cut_; }
  // A redirect answer with a Location (followed or not).
  bool redirecting() const { return redirecting_; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
    r_.status = code;
    r_.reason = UnescapeHead(TrimSpace(std::string_view(reason.data(), reason.size())));
    r_.headers.clear();
    has_location_ = false;
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (is_header_done()) return;  // a trailer is not a header
    if (name.size() + value.size() > kMaxHeaderLine) {
      ec = beast::http::error::header_limit;
      return;
    }
    const std::string_view n(name.data(), name.size());
    // An empty Location names no new place: the answer is the answer.
    if (EqualsIgnoreAsciiCase(n, "location") && !TrimSpace({value.data(), value.size()}).empty()) {
      has_location_ = true;
    }
    r_.headers.emplace_back(std::string(n), UnescapeHead(TrimSpace({value.data(), value.size()})));
  }
  void on_header_impl(error_code&) override {
    if (IsInformational(r_.status)) return;  // an interim answer
    redirecting_ = IsRedirectStatus(r_.status) && has_location_;
    if (redirecting_ && p_.follow_redirects) return;
    r_.answered = true;
    r_.redirect = redirecting_;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override {
    if (redirecting_) {
      // Read a little so that the connection can be reused; more and it is
      // dropped instead.
      drained_ += body.size();
      if (drained_ > p_.redirect_drain) Cut(ec);
      return body.size();
    }
    const size_t room = p_.max_body - std::min(p_.max_body, r_.body.size());
    if (body.size() > room) {
      r_.body.append(body.data(), room);
      r_.truncated = true;
      Cut(ec);
      return body.size();
    }
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  void Cut(error_code& ec) {
    cut_ = true;
    ec = beast::http::error::body_limit;  // stops the parser; not a failure
  }

  TransferResult& r_;
  const TransferParams& p_;
  bool cut_ = false;
  bool has_location_ = false;
  bool redirecting_ = false;
  size_t drained_ = 0;
};

// Where a connection goes and how: connections are reused only for the same.
struct Route {
  UrlParts url;
  std::string proxy;  // "" for a direct connection
  TlsOptions tls;

  bool tls_on() const { return url.scheme == "https"; }
  std::string Key() const {
    return url.scheme + '|' + AsciiLower(url.host) + '|' + url.EffectivePort() + '|' + proxy + '|' +
           (tls.verify ? "v" : "n") + '|' + tls.ca_file;
  }
};

}  // namespace

// One connection, in use by a transfer or idle in the pool.
struct Connection {
  Connection(tcp::socket s, std::string k) : stream(std::move(s)), key(std::move(k)) {}
  Stream stream;
  std::string key;
  beast::flat_buffer buffer;  // bytes read and not yet parsed
  bool reused = false;        // it served an earlier transfer
  bool idle = false;          // in the pool
  Clock::time_point idle_until;
};

// One transfer in flight.
struct Transfer {
  explicit Transfer(asio::any_io_executor ex) : timer(ex), resolver(ex) {}
  Engine::Id id = 0;
  TransferParams params;
  Engine::Done done;
  TransferResult result;
  bool finished = false;  // reported; the coroutine only winds down
  asio::steady_timer timer;
  tcp::resolver resolver;
  std::shared_ptr<Connection> conn;  // the connection in use, if any
};

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  Impl(asio::io_context& io, EngineLimits lim, const TimeSource& t)
      : ioc(io), limits(lim), time(t), sweep(io) {}

  // ---- reporting ---------------------------------------------------------

  // Reports a transfer once, from the loop, and drops what it holds.
  void Report(Transfer& t, Failure failure, std::string error) {
    if (t.finished) return;
    t.finished = true;
    t.result.failure = failure;
    if (failure != Failure::kNone) t.result.error = std::move(error);
    t.timer.cancel();
    t.resolver.cancel();
    if (t.conn) {
      t.conn->stream.Close();
      t.conn.reset();
    }
    running.erase(t.id);
    if (closing) return;  // a closed engine runs no more callbacks
    asio::post(
        ioc, [done = std::move(t.done), r = std::move(t.result)]() mutable { done(std::move(r)); });
  }

  void FailAtOnce(Done done, Failure failure, std::string error) {
    TransferResult r;
    r.failure = failure;
    r.error = std::move(error);
    asio::post(ioc, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  // ---- the pool ----------------------------------------------------------

  // The most recently pooled connection for `key` that is still whole.
  std::shared_ptr<Connection> TakeIdle(const std::string& key) {
    for (auto it = idle.rbegin(); it != idle.rend();) {
      if ((*it)->key != key) {
        ++it;
        continue;
      }
      std::shared_ptr<Connection> c = *it;
      it = std::make_reverse_iterator(idle.erase(std::next(it).base()));
      c->idle = false;
      error_code ec;
      c->stream.Socket().cancel(ec);
      // The sweep runs only while the loop does: a loop that stood still
      // (one request at a time) may find one that aged out meanwhile.
      if (c->idle_until <= time.SteadyNow()) {
        c->stream.Close();
        continue;
      }
      // The watch sees a close only once the loop polls again, and many
      // servers close right after an answer without saying so: a connection
      // taken in between would fail a POST that cannot be sent again. One
      // look that does not wait settles it.
      if (PeerHasSpoken(c->stream.Socket())) {
        c->stream.Close();
        continue;
      }
      return c;
    }
    return nullptr;
  }

  // Whether the peer closed the idle socket or sent something on it.
  static bool PeerHasSpoken(tcp::socket& socket) {
    error_code ec;
    socket.non_blocking(true, ec);
    char byte = 0;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec != asio::error::would_block;
  }

  // Waits on idle connections must not keep the loop running: a loop whose
  // transfers are done returns from run() whether or not connections are
  // pooled. The wait's unit of outstanding work is given back once it has
  // started (always from inside a handler, so the count never reaches zero
  // there) and taken again when its handler runs, before the loop counts
  // the handler down.
  template <typename Handler>
  auto Uncounted(Handler handler) {
    return [ex = ioc.get_executor(), handler = std::move(handler)](const error_code& ec) mutable {
      ex.on_work_started();
      handler(ec);
    };
  }
  void GiveBackWork() { ioc.get_executor().on_work_finished(); }

  // Keeps a connection whose answer was read whole. The socket stays watched:
  // a peer that closes it (or sends anything) takes it out of the pool, so
  // nothing is polled before reuse.
  void PutIdle(std::shared_ptr<Connection> c) {
    if (closing || limits.max_idle_connections <= 0) {
      c->stream.Close();
      return;
    }
    c->reused = true;
    c->idle = true;
    c->idle_until = time.SteadyNow() + limits.max_idle_age;
    idle.push_back(c);
    while (idle.size() > static_cast<size_t>(limits.max_idle_connections)) Drop(idle.front());
    // The waits below may complete after the engine is gone, while the loop
    // runs on: they hold the engine's state weakly.
    c->stream.Socket().async_wait(
        tcp::socket::wait_read,
        Uncounted(
            [impl = weak_from_this(), weak = std::weak_ptr<Connection>(c)](const error_code& ec) {
              if (ec == asio::error::operation_aborted) return;
              auto self = impl.lock();
              if (auto conn = weak.lock(); self && conn && conn->idle) self->Drop(conn);
            }));
    GiveBackWork();
    if (!sweeping) Sweep();
  }

  // Closes connections idle for longer than the limit, then waits for the
  // next one to age (the oldest is first in the list).
  void Sweep() {
    const auto now = time.SteadyNow();
    while (!idle.empty() && idle.front()->idle_until <= now) Drop(idle.front());
    if (idle.empty()) {
      sweeping = false;
      return;
    }
    sweeping = true;
    // A span, not a point: `time` need not be the timer's clock.
    sweep.expires_after(idle.front()->idle_until - now);
    sweep.async_wait(Uncounted([impl = weak_from_this()](const error_code& ec) {
      auto self = impl.lock();
      if (!self) return;
      if (ec || self->closing) {
        self->sweeping = false;
        return;
      }
      self->Sweep();
    }));
    GiveBackWork();
  }

  void Drop(const std::shared_ptr<Connection>& c) {
    c->idle = false;
    c->stream.Close();
    idle.remove(c);
  }

  // ---- one transfer ------------------------------------------------------

  // How one request on one connection ended.
  enum class Sent {
    kDone,        // an answer was read (maybe cut); `t.result` holds it
    kRetryable,   // failed before any byte of an answer, and may be sent again
    kFailed,      // reported already
    kRedirected,  // a redirect to follow; its Location is in `location`
  };

  asio::awaitable<void> Run(std::shared_ptr<Transfer> t) {
    auto self = shared_from_this();  // the coroutine keeps the engine's state alive
    TransferParams& p = t->params;
    std::string url = p.url;
    std::string method = p.method;
    bool send_body = p.body.has_value();
    HeaderList headers = p.headers;
    std::string first_origin;
    for (long hops = 0;; ++hops) {
      auto parts = SplitUrl(url);
      if (!parts) {
        Report(*t, Failure::kOther, "parse " + Quote(url) + ": " + parts.error().message());
        co_return;
      }
      if (parts->scheme != "http" && parts->scheme != "https") {
        Report(*t, Failure::kOther, "unsupported protocol scheme " + Quote(parts->scheme));
        co_return;
      }
      const std::string origin =
          parts->scheme + "://" + AsciiLower(parts->host) + ":" + parts->EffectivePort();
      if (first_origin.empty()) first_origin = origin;
      if (origin != first_origin) {
        // Credentials go only where the caller sent them.
        std::erase_if(headers, [](const auto& h) { return IsCredentialHeader(h.first); });
      }
      Route route{std::move(*parts), p.proxy, p.tls};
      std::string head;
      if (Status st = BuildHead(route, method, headers, p.user_agent,
                                send_body ? p.body : std::nullopt, head);
          !st) {
        Report(*t, Failure::kOther, st.error().message());
        co_return;
      }
      std::string location;
      Sent sent = co_await SendOnce(*t, route, head, send_body, method, location, true);
      if (sent == Sent::kRetryable) {
        sent = co_await SendOnce(*t, route, head, send_body, method, location, false);
      }
      if (sent == Sent::kFailed || t->finished) co_return;
      if (sent == Sent::kDone) {
        Report(*t, t->result.failure, t->result.error);
        co_return;
      }
      // A redirect to follow.
      if (hops + 1 > p.max_redirects) {
        Report(*t, Failure::kOther,
               "stopped after " + std::to_string(p.max_redirects) + " redirects");
        co_return;
      }
      auto next = ResolveReference(url, location);
      if (!next) {
        Report(*t, Failure::kOther, "failed to parse Location header " + Quote(location));
        co_return;
      }
      url = std::move(*next);
      const int status = t->result.status;
      if ((status == 301 || status == 302 || status == 303) && method != "GET" &&
          method != "HEAD") {
        method = "GET";
        send_body = false;
      }
      if (status == 303) send_body = false;
      t->result = TransferResult{};
    }
  }

  // The request line and header block of one request.
  static Status BuildHead(const Route& route, const std::string& method, const HeaderList& headers,
                          const std::string& agent, std::optional<std::string_view> body,
                          std::string& head) {
    bool has_host = false, has_agent = false, has_length = false;
    size_t custom_bytes = 0;
    for (const auto& [name, value] : headers) {
      has_host = has_host || EqualsIgnoreAsciiCase(name, "Host");
      has_agent = has_agent || EqualsIgnoreAsciiCase(name, "User-Agent");
      has_length = has_length || EqualsIgnoreAsciiCase(name, "Content-Length");
      custom_bytes += name.size() + value.size() + 4;
    }
    if (custom_bytes > kMaxRequestHeaderBytes) {
      return Error("request headers too large (" + std::to_string(custom_bytes) +
                   " bytes, at most " + std::to_string(kMaxRequestHeaderBytes) + ")");
    }
    head.reserve(custom_bytes + route.url.target.size() + 256);
    head += method;
    head += ' ';
    const bool absolute = !route.proxy.empty() && !route.tls_on();
    if (absolute) head += route.url.scheme + "://" + route.url.HostHeader();
    // Blanks would end the request target; they are sent encoded.
    for (char c : route.url.target) {
      if (c == ' ') {
        head += "%20";
      } else {
        head += c;
      }
    }
    head += " HTTP/1.1\r\n";
    if (!has_host) head += "Host: " + route.url.HostHeader() + "\r\n";
    if (!has_agent && !agent.empty()) head += "User-Agent: " + agent + "\r\n";
    for (const auto& [name, value] : headers) {
      head += name;
      head += value.empty() ? ":" : ": ";
      head += value;
      head += "\r\n";
    }
    if (absolute) {
      if (auto proxy = ParseProxyURL(route.proxy); proxy && !proxy->authorization.empty()) {
        head += "Proxy-Authorization: " + proxy->authorization + "\r\n";
      }
    }
    if (body && !has_length) head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    head += "\r\n";
    return Status::Ok();
  }

  // Sends the request once, on a pooled connection when `may_reuse` and one
  // is idle, otherwise on a new one.
  asio::awaitable<Sent> SendOnce(Transfer& t, const Route& route, const std::string& head,
                                 bool send_body, const std::string& method, std::string& location,
                                 bool may_reuse) {
    const TransferParams& p = t.params;
    std::shared_ptr<Connection> c = may_reuse ? TakeIdle(route.Key()) : nullptr;
    if (!c) {
      c = co_await Open(t, route);
      if (!c) co_return Sent::kFailed;
    }
    t.conn = c;
    const bool reused = c->reused;
    const std::string_view body = send_body && p.body ? *p.body : std::string_view();
    // The answer is read while the request is written: a server may answer
    // (413, 401) from the header block alone and stop reading the body.
    auto w = std::make_shared<Writing>(ioc.get_executor());
    asio::co_spawn(ioc, WriteRequest(c, std::make_shared<std::string>(head), body, w),
                   asio::detached);

    TransferResult& r = t.result;
    const bool head_only = method == "HEAD";
    auto location_of = [&] {
      for (const auto& [name, value] : r.headers) {
        if (EqualsIgnoreAsciiCase(name, "Location")) return value;
      }
      return std::string();
    };
    auto release = [&](bool keep) {
      t.conn.reset();
      if (keep) {
        PutIdle(c);
      } else {
        c->stream.Close();
      }
    };
    for (;;) {
      AnswerParser parser(r, p);
      if (head_only) parser.skip(true);
      bool got_bytes = c->buffer.size() > 0;
      error_code ec;
      size_t scanned = 0;  // how far the header block's end was looked for
      while (!parser.is_done()) {
        if (!parser.is_header_done() && c->buffer.size() > 0) {
          const std::string_view raw(static_cast<const char*>(c->buffer.data().data()),
                                     c->buffer.size());
          const size_t end = HeaderBlockEnd(raw, scanned);
          if (end == std::string_view::npos) {
            if (raw.size() > kMaxResponseHeaderBytes) {
              ec = beast::http::error::header_limit;
              break;
            }
            scanned = raw.size() > 2 ? raw.size() - 2 : 0;
          } else {
            const std::string head = EscapeHead(raw.substr(0, end));
            parser.put(asio::buffer(head), ec);
            c->buffer.consume(end);
            if (ec) break;
            if (!parser.is_header_done()) {
              ec = beast::http::error::bad_line_ending;
              break;
            }
            continue;
          }
        } else if (c->buffer.size() > 0) {
          const size_t used = parser.put(c->buffer.data(), ec);
          c->buffer.consume(used);
          if (ec == beast::http::error::need_more) {
            ec = {};
          } else if (ec) {
            break;
          } else {
            continue;
          }
        }
        auto [rec, n] = co_await c->stream.ReadSome(c->buffer.prepare(kReadChunk));
        if (t.finished) co_return Sent::kFailed;
        c->buffer.commit(n);
        if (n > 0) got_bytes = true;
        if (rec == asio::error::eof && parser.got_some()) {
          parser.put_eof(ec);
          if (ec) break;
          continue;
        }
        if (rec) {
          ec = rec;
          break;
        }
      }
      if (ec == beast::http::error::body_limit && parser.cut()) {
        // Cut at a limit on purpose: the answer as read so far.
        release(false);
        if (parser.redirecting() && p.follow_redirects) {
          location = location_of();
          co_return Sent::kRedirected;
        }
        co_return Sent::kDone;
      }
      if (ec) {
        // A write still under way ends with the connection; what it had
        // sent by then decides whether the request may go again.
        const bool writing = !w->done;
        release(false);
        if (writing) {
          co_await w->finished.async_wait(kAwait);
          if (t.finished) co_return Sent::kFailed;
        }
        const bool write_failed = !writing && w->ec;
        if (!got_bytes) {
          if (reused && (IsIdempotent(method) || w->written == 0)) {
            co_return Sent::kRetryable;
          }
          if (write_failed && w->ec != asio::error::broken_pipe &&
              w->ec != asio::error::connection_reset) {
            Report(t, Failure::kOther, "write: " + Words(w->ec));
          } else {
            Report(t, Failure::kOther,
                   ec == asio::error::eof ? "empty reply from server" : "read: " + Words(ec));
          }
          co_return Sent::kFailed;
        }
        // With the final header block in, the answer stands and only its
        // body ended early.
        Report(t, Failure::kOther, r.answered ? BodyError(ec) : HeaderError(ec));
        co_return Sent::kFailed;
      }
      if (IsInformational(r.status) && r.status != 101) {
        // An interim answer: the real one follows on the same connection.
        continue;
      }
      if (head_only && c->buffer.size() > 0 && parser.content_length() == c->buffer.size()) {
        // A server that sent the body of a HEAD answer anyway: it is
        // dropped, and the connection is whole again.
        c->buffer.consume(c->buffer.size());
      }
      // An answer that came before the request was sent whole ends the
      // connection (and the write with it).
      release(parser.keep_alive() && w->done && !w->ec && c->buffer.size() == 0 &&
              !AsksToClose(t.params.headers));
      if (parser.redirecting() && p.follow_redirects) {
        location = location_of();
        co_return Sent::kRedirected;
      }
      r.answered = true;
      co_return Sent::kDone;
    }
  }

  // A request being written while its answer is read.
  struct Writing {
    explicit Writing(asio::any_io_executor ex) : finished(ex, Clock::time_point::max()) {}
    bool done = false;
    error_code ec;
    size_t written = 0;           // bytes the peer may have seen
    asio::steady_timer finished;  // its wait ends once `done` is set
  };

  // Writes the request. The head is the writer's own copy; the body stays
  // valid while the transfer runs, and a write that outlives the transfer
  // ends when its connection is closed.
  static asio::awaitable<void> WriteRequest(std::shared_ptr<Connection> c,
                                            std::shared_ptr<const std::string> head,
                                            std::string_view body, std::shared_ptr<Writing> w) {
    w->ec = co_await c->stream.Write(asio::buffer(*head), asio::buffer(body), w->written);
    w->done = true;
    w->finished.cancel();
  }

  static std::string BodyError(const error_code& ec) {
    if (ec == beast::http::error::partial_message || ec == asio::error::eof) {
      return "unexpected EOF";
    }
    return "read: " + Words(ec);
  }

  static std::string HeaderError(const error_code& ec) {
    if (ec == beast::http::error::header_limit) {
      return "response headers too large (at most " + std::to_string(kMaxHeaderLine / 1024) +
             " KiB a line and " + std::to_string(kMaxResponseHeaderBytes / 1024) + " KiB in all)";
    }
    if (ec == beast::http::error::partial_message || ec == asio::error::eof) {
      return "unexpected EOF";
    }
    if (ec.category() == make_error_code(beast::http::error::bad_version).category()) {
      return "malformed HTTP response: " + Words(ec);
    }
    return "read: " + Words(ec);
  }

  // A new connection for `route`: name lookup, each address in turn, the
  // proxy's tunnel and TLS when the route asks. Null when it failed (then
  // the transfer has been reported).
  asio::awaitable<std::shared_ptr<Connection>> Open(Transfer& t, const Route& route) {
    std::string host = route.url.host;
    std::string port = route.url.EffectivePort();
    std::optional<ProxyEndpoint> proxy;
    if (!route.proxy.empty()) {
      auto parsed = ParseProxyURL(route.proxy);
      if (!parsed) {
        Report(t, Failure::kOther, "proxy: " + parsed.error().message());
        co_return nullptr;
      }
      proxy = std::move(*parsed);
      host = proxy->host;
      port = proxy->port;
    }
    tcp::socket socket(ioc);
    if (!co_await Dial(t, host, port, socket)) co_return nullptr;
    auto c = std::make_shared<Connection>(std::move(socket), route.Key());
    t.conn = c;
    if (proxy && route.tls_on()) {
      Status st = co_await OpenTunnel(c->stream.Socket(), *proxy, route.url.host,
                                      route.url.EffectivePort());
      if (t.finished) co_return nullptr;
      if (!st) {
        Report(t, Failure::kOther, st.error().message());
        co_return nullptr;
      }
    }
    if (route.tls_on()) {
      auto config = Config(route.tls);
      if (!config) {
        Report(t, Failure::kOther, config.error().message());
        co_return nullptr;
      }
      auto failure = co_await c->stream.Handshake(*config, route.url.host);
      if (t.finished) co_return nullptr;
      if (failure) {
        Report(t, Failure::kOther, Stream::Describe(*failure));
        co_return nullptr;
      }
    }
    co_return c;
  }

  // Connects `socket` to host:port, trying every address in order.
  asio::awaitable<bool> Dial(Transfer& t, const std::string& host, const std::string& port,
                             tcp::socket& socket) {
    std::vector<tcp::endpoint> endpoints;
    error_code addr_ec;
    const auto address = asio::ip::make_address(host, addr_ec);
    uint16_t port_number = 0;
    for (char ch : port) port_number = static_cast<uint16_t>(port_number * 10 + (ch - '0'));
    if (!addr_ec) {
      endpoints.emplace_back(address, port_number);
    } else {
      auto [rec, results] = co_await t.resolver.async_resolve(host, port, kAwait);
      if (t.finished) co_return false;
      if (rec) {
        Report(t, Failure::kOther,
               "dial tcp: lookup " + host + ": " +
                   (rec == asio::error::host_not_found ? std::string("no such host") : Words(rec)));
        co_return false;
      }
      for (const auto& e : results) endpoints.push_back(e.endpoint());
    }
    error_code last;
    bool all_refused = true;
    for (const tcp::endpoint& ep : endpoints) {
      error_code ec;
      socket.open(ep.protocol(), ec);
      if (ec) {
        last = ec;
        all_refused = false;
        continue;
      }
      auto [cec] = co_await socket.async_connect(ep, kAwait);
      if (t.finished) {
        socket.close(ec);
        co_return false;
      }
      if (!cec) {
        socket.set_option(tcp::no_delay(true), ec);
        co_return true;
      }
      socket.close(ec);
      last = cec;
      all_refused = all_refused && cec == asio::error::connection_refused;
    }
    const std::string where = endpoints.empty()
                                  ? JoinHostPort(host, port)
                                  : JoinHostPort(endpoints.back().address().to_string(), port);
    Report(t, all_refused && !endpoints.empty() ? Failure::kConnectionRefused : Failure::kOther,
           "dial tcp " + where + ": connect: " + Words(last));
    co_return false;
  }

  Result<std::shared_ptr<TlsConfig>> Config(const TlsOptions& options) {
    const std::string key = (options.verify ? "v|" : "n|") + options.ca_file;
    if (auto it = tls_configs.find(key); it != tls_configs.end()) return it->second;
    auto made = TlsConfig::Make(options);
    if (!made) return made.error();
    tls_configs.emplace(key, *made);
    return *made;
  }

  // Ends everything: running transfers without callbacks, idle connections.
  void Shutdown() {
    closing = true;
    std::vector<std::shared_ptr<Transfer>> all;
    for (auto& [id, t] : running) all.push_back(t);
    for (auto& t : all) Report(*t, Failure::kClosed, "context canceled");
    while (!idle.empty()) Drop(idle.front());
    sweep.cancel();
  }

  asio::io_context& ioc;
  const EngineLimits limits;
  const TimeSource& time;
  asio::steady_timer sweep;  // closes connections that stayed idle too long
  bool sweeping = false;
  bool closing = false;   // being destroyed
  bool refusing = false;  // closed: new transfers fail at once
  Id next_id = 1;
  std::unordered_map<Id, std::shared_ptr<Transfer>> running;
  std::list<std::shared_ptr<Connection>> idle;  // oldest first
  std::unordered_map<std::string, std::shared_ptr<TlsConfig>> tls_configs;
};

Engine::Engine(asio::io_context& ioc, EngineLimits limits, const TimeSource& time)
    : impl_(std::make_shared<Impl>(ioc, limits, time)) {}

Engine::~Engine() {
  impl_->Shutdown();
}

Engine::Id Engine::Start(TransferParams params, Done done) {
  Impl& m = *impl_;
  const Id id = m.next_id++;
  if (m.refusing) {
    m.FailAtOnce(std::move(done), Failure::kClosed, "context canceled");
    return id;
  }
  auto t = std::make_shared<Transfer>(m.ioc.get_executor());
  t->id = id;
  t->params = std::move(params);
  t->done = std::move(done);
  m.running.emplace(id, t);
  if (t->params.timeout.count() > 0) {
    t->timer.expires_after(t->params.timeout);
    t->timer.async_wait([impl = std::weak_ptr<Impl>(impl_),
                         weak = std::weak_ptr<Transfer>(t)](const error_code& ec) {
      if (ec) return;
      auto self = impl.lock();
      auto tr = weak.lock();
      if (self && tr) self->Report(*tr, Failure::kTimeout, "timeout");
    });
  }
  asio::co_spawn(m.ioc, m.Run(t), asio::detached);
  return id;
}

void Engine::Cancel(Id id) {
  auto it = impl_->running.find(id);
  if (it == impl_->running.end()) return;
  std::shared_ptr<Transfer> t = it->second;
  impl_->Report(*t, Failure::kCancelled, "context canceled");
}

void Engine::Close() {
  impl_->refusing = true;
  CancelAll();
}

void Engine::CancelAll() {
  std::vector<std::shared_ptr<Transfer>> all;
  all.reserve(impl_->running.size());
  for (const auto& [id, t] : impl_->running) all.push_back(t);
  for (auto& t : all) impl_->Report(*t, Failure::kCancelled, "context canceled");
}

size_t Engine::Running() const {
  return impl_->running.size();
}

}  // namespace fl::http
