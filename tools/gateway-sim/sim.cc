#include "sim.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

namespace fl::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

std::string MaskSecret(std::string_view secret) {
  size_t keep = std::min<size_t>(5, secret.size() / 2);
  return std::string(secret.substr(0, keep)) + "\xE2\x80\xA6";
}

namespace {

constexpr size_t kMaxMessage = 256u << 20;  // larger inbound messages close the relay (1009)
constexpr auto kCloseGrace = 3s;            // wait for the program's close answer

std::string NowRfc3339(std::chrono::seconds ahead = 0s) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Base64(std::string_view in) {
  static constexpr char kTab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += kTab[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string DecodeBase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string WebSocketAccept(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// An unmasked server frame.
std::string EncodeFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += char(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += char(n);
  } else if (n <= 0xFFFF) {
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xFF);
  }
  f += payload;
  return f;
}

std::string ClosePayload(int code, std::string_view reason) {
  std::string p;
  p += char((code >> 8) & 0xFF);
  p += char(code & 0xFF);
  p += reason;
  return p;
}

bool IsUpgrade(const http::request<http::string_body>& req) {
  std::string up(req[http::field::upgrade]);
  std::transform(up.begin(), up.end(), up.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return up.find("websocket") != std::string::npos;
}

std::string PathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Value of `key` in the query of `target`, taken literally (the program does
// not percent-encode the token).
std::optional<std::string> QueryParam(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  if (const json::string* s = it->value().if_string()) return std::string(*s);
  return {};
}

int64_t Int(const json::object& o, std::string_view key, int64_t def = 0) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if (auto p = it->value().if_int64()) return *p;
  if (auto p = it->value().if_uint64()) return int64_t(*p);
  if (auto p = it->value().if_double()) return int64_t(*p);
  return def;
}

HeaderMap StrMap(const json::object& o, std::string_view key) {
  HeaderMap m;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return m;
  for (const auto& kv : it->value().get_object()) {
    if (const json::string* s = kv.value().if_string()) m[std::string(kv.key())] = *s;
  }
  return m;
}

json::object MapJson(const HeaderMap& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

std::string RouteName(Route r) {
  switch (r) {
    case Route::kAll:
      return "all";
    case Route::kLogin:
      return "login";
    case Route::kCreateSession:
      return "sessions";
    case Route::kHeartbeat:
      return "heartbeat";
    case Route::kCloseSession:
      return "close";
    case Route::kGetRequest:
      return "requests";
  }
  return "all";
}

std::optional<Route> ParseRoute(std::string_view s) {
  for (Route r : {Route::kAll, Route::kLogin, Route::kCreateSession, Route::kHeartbeat,
                  Route::kCloseSession, Route::kGetRequest}) {
    if (RouteName(r) == s) return r;
  }
  return std::nullopt;
}

Delivery DeliveryFromJson(const json::object& o) {
  Delivery d;
  d.request_id = Str(o, "request_id");
  d.endpoint_url = Str(o, "endpoint_url");
  if (o.contains("method")) d.method = Str(o, "method");
  if (o.contains("path")) d.path = Str(o, "path");
  d.query = StrMap(o, "query");
  d.headers = StrMap(o, "headers");
  d.body = Str(o, "body");
  d.timeout_ms = Int(o, "timeout_ms");
  d.created_at = Str(o, "created_at");
  if (o.contains("source")) d.source = Str(o, "source");
  return d;
}

struct Fault {
  Route route;
  int64_t code;
  std::string message;
  int remaining;
};

// Everything shared between the I/O thread and callers; guarded by State::mu.
struct State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Credential> debug_tokens;
  std::map<std::string, Credential> api_keys;
  std::map<std::string, bool> login_tokens;  // token -> valid
  std::map<std::string, SessionInfo> sessions;
  std::unordered_map<std::string, RequestDetail> stored;
  std::optional<std::string> debug_url_override;
  std::string expires_at_override;
  // records
  std::vector<Frame> frames;
  std::vector<SimClock::time_point> pings;
  std::vector<std::pair<int, int>> closes;
  std::vector<DeliveryTiming> timings;
  std::unordered_map<std::string, size_t> timing_index;
  size_t replied = 0;  // timings with a reply
  std::vector<ApiCall> calls;
  std::vector<Handshake> handshakes;
  int accepted = 0;
  int open = 0;
  // faults
  std::vector<Fault> faults;
  std::map<Route, std::chrono::milliseconds> stalls;
  int refuse_count = 0;
  int refuse_status = 503;
  bool answer_pings = true;
  std::mt19937_64 rng{std::random_device{}()};

  std::string NewId(std::string_view prefix) {
    std::string s(prefix);
    static constexpr char kHex[] = "0123456789abcdef";
    uint64_t v = rng();
    for (int i = 0; i < 16; ++i) s += kHex[(v >> (4 * i)) & 15];
    return s;
  }
};

}  // namespace

// One accepted relay WebSocket. Lives on the I/O thread only.
struct WsConn : std::enable_shared_from_this<WsConn> {
  WsConn(tcp::socket s, int n, std::string sid)
      : sock(std::move(s)), wake(sock.get_executor()), id(n), session_id(std::move(sid)) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  tcp::socket sock;
  asio::steady_timer wake;  // cancelled to wake the writer
  int id;
  std::string session_id;
  std::string rbuf;  // bytes read but not yet parsed
  struct Out {
    std::string bytes;
    bool close_after = false;
  };
  std::deque<Out> outq;
  bool close_sent = false;
  bool closed = false;

  void Queue(std::string bytes, bool close_after = false) {
    if (closed) return;
    outq.push_back({std::move(bytes), close_after});
    wake.cancel();
  }
  void Shut() {
    error_code ec;
    sock.close(ec);
    wake.cancel();
  }
};

struct GatewaySim::Impl {
  Options options;
  State st;
  SimClock::time_point started = SimClock::now();
  // I/O thread only:
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::map<int, std::shared_ptr<WsConn>> conns;
  struct Batch {
    explicit Batch(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    int inflight = 0;
  };
  std::map<std::string, std::shared_ptr<Batch>> batch_of;
  std::atomic<uint64_t> api_seq{0};
  std::thread thread;
  int port = 0;
  bool running = false;

  void Log(const std::string& line) {
    if (options.log) options.log(line);
  }

  // Completion of a detached coroutine: a library exception ends only that
  // coroutine, and is reported.
  auto Caught() {
    return [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log(std::string("internal error: ") + ex.what());
      }
    };
  }

  // Runs fn on the I/O thread and returns its result.
  template <typename F>
  auto OnIo(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::promise<R> p;
    auto f = p.get_future();
    asio::post(*io, [&] { p.set_value(fn()); });
    return f.get();
  }

  // --- relay -----------------------------------------------------------

  std::shared_ptr<WsConn> FindConn(std::string_view session) {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      if (it->second->closed || it->second->close_sent) continue;
      if (session == "current" || session.empty() || it->second->session_id == session) {
        return it->second;
      }
    }
    return nullptr;
  }

  // Sends one delivery payload (compact JSON text) on `c`.
  void SendDelivery(const std::shared_ptr<WsConn>& c, const std::string& rid,
                    const std::string& payload) {
    std::string env = R"({"type":"relay.request","request_id":)" +
                      json::serialize(json::string(rid)) + R"(,"session_id":)" +
                      json::serialize(json::string(c->session_id)) + R"(,"payload":)" + payload +
                      "}";
    {
      std::lock_guard lk(st.mu);
      st.timing_index[rid] = st.timings.size();
      st.timings.push_back({rid, SimClock::now(), std::nullopt});
    }
    c->Queue(EncodeFrame(0x1, env));
    Log("delivery " + rid + " sent");
  }

  static std::string PayloadOf(const Delivery& d, const std::string& rid,
                               const std::string& created) {
    json::object o;
    o["request_id"] = rid;
    if (!d.endpoint_url.empty()) o["endpoint_url"] = d.endpoint_url;
    o["method"] = d.method;
    o["path"] = d.path;
    if (!d.query.empty()) o["query"] = MapJson(d.query);
    o["headers"] = MapJson(d.headers);
    o["body"] = d.body;
    o["timeout_ms"] = d.timeout_ms;
    o["created_at"] = created;
    return json::serialize(o);
  }

  // Assigns the id and stores the delivery for GET /api/cli/requests/{id}.
  std::string Register(const Delivery& d, const std::string& session_id, std::string* created) {
    std::lock_guard lk(st.mu);
    std::string rid = d.request_id.empty() ? st.NewId("r_") : d.request_id;
    *created = d.created_at.empty() ? NowRfc3339() : d.created_at;
    RequestDetail det{rid, session_id, d.method, d.path,   d.headers, d.body,
                      0,   0,          "",       d.source, *created};
    st.stored[rid] = std::move(det);
    return rid;
  }

  Result<std::string> Inject(const Delivery& d, std::string_view session) {
    auto c = FindConn(session);
    if (!c) return Error("no relay connection for session " + std::string(session));
    std::string created;
    std::string rid = Register(d, c->session_id, &created);
    SendDelivery(c, rid, PayloadOf(d, rid, created));
    return rid;
  }

  Result<std::string> InjectJson(std::string_view text, std::string_view session) {
    error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return Error("payload is not JSON: " + ec.message());
    auto c = FindConn(session);
    if (!c) return Error("no relay connection for session " + std::string(session));
    std::string rid;
    if (json::object* o = v.if_object()) {
      rid = Str(*o, "request_id");
      Delivery d = DeliveryFromJson(*o);
      std::string created;
      if (rid.empty()) {
        d.request_id.clear();
        rid = Register(d, c->session_id, &created);
        (*o)["request_id"] = rid;
      } else {
        d.request_id = rid;
        Register(d, c->session_id, &created);
      }
    } else {
      std::lock_guard lk(st.mu);
      rid = st.NewId("r_");
    }
    SendDelivery(c, rid, json::serialize(v));
    return rid;
  }

  void OnReply(int conn, bool binary, std::string data) {
    Frame f;
    f.binary = binary;
    f.received = SimClock::now();
    f.connection = conn;
    error_code ec;
    json::value v = json::parse(data, ec);
    const json::object* env = ec ? nullptr : v.if_object();
    const json::object* payload = nullptr;
    if (env) {
      f.type = Str(*env, "type");
      f.request_id = Str(*env, "request_id");
      auto it = env->find("payload");
      if (it != env->end()) payload = it->value().if_object();
      if (f.request_id.empty() && payload) f.request_id = Str(*payload, "request_id");
    }
    f.data = std::move(data);
    bool reply = f.type == "relay.response" || f.type == "relay.error";
    std::string summary;
    if (reply && payload) {
      summary = f.type == "relay.response" ? std::to_string(Int(*payload, "status"))
                                           : Str(*payload, "error_code");
    }
    {
      std::lock_guard lk(st.mu);
      if (reply) {
        auto it = st.timing_index.find(f.request_id);
        if (it != st.timing_index.end() && !st.timings[it->second].replied) {
          st.timings[it->second].replied = f.received;
          ++st.replied;
        }
        auto s = st.stored.find(f.request_id);
        if (s != st.stored.end() && payload) {
          s->second.status = Int(*payload, "status");
          s->second.duration_ms = Int(*payload, "duration_ms");
          s->second.error_code = Str(*payload, "error_code");
        }
      }
      st.frames.push_back(f);
    }
    st.cv.notify_all();
    if (reply) {
      Log("reply " + f.request_id + " received: " + f.type + " " + summary);
      auto b = batch_of.find(f.request_id);
      if (b != batch_of.end()) {
        b->second->inflight--;
        b->second->wake.cancel();
        batch_of.erase(b);
      }
    } else if (f.type == "pong") {
      Log("pong received");
    } else {
      Log("message received: " + (f.type.empty() ? std::string("(not a relay message)") : f.type));
    }
  }

  asio::awaitable<bool> Fill(WsConn& c, size_t n) {
    while (c.rbuf.size() < n) {
      char buf[16384];
      error_code ec;
      size_t got = co_await c.sock.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      c.rbuf.append(buf, got);
    }
    co_return true;
  }

  asio::awaitable<void> WsReader(std::shared_ptr<WsConn> c) {
    std::string msg;
    bool msg_binary = false;
    bool in_msg = false;
    for (;;) {
      if (!co_await Fill(*c, 2)) break;
      uint8_t b0 = uint8_t(c->rbuf[0]), b1 = uint8_t(c->rbuf[1]);
      bool fin = b0 & 0x80;
      uint8_t op = b0 & 0x0F;
      bool masked = b1 & 0x80;
      uint64_t len = b1 & 0x7F;
      size_t hdr = 2;
      if (len == 126) {
        if (!co_await Fill(*c, 4)) break;
        len = (uint64_t(uint8_t(c->rbuf[2])) << 8) | uint8_t(c->rbuf[3]);
        hdr = 4;
      } else if (len == 127) {
        if (!co_await Fill(*c, 10)) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(c->rbuf[2 + i]);
        hdr = 10;
      }
      if (len > kMaxMessage || msg.size() + len > kMaxMessage) {
        c->close_sent = true;
        c->Queue(EncodeFrame(0x8, ClosePayload(1009, "message too big")), true);
        asio::steady_timer flush(c->sock.get_executor(), 500ms);  // let the writer send it
        error_code ig;
        co_await flush.async_wait(asio::redirect_error(asio::use_awaitable, ig));
        break;
      }
      size_t mask_at = hdr;
      if (masked) hdr += 4;
      if (!co_await Fill(*c, hdr + len)) break;
      std::string payload = c->rbuf.substr(hdr, len);
      if (masked) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= c->rbuf[mask_at + (i % 4)];
      }
      c->rbuf.erase(0, hdr + len);
      if (op == 0x1 || op == 0x2 || op == 0x0) {
        if (op != 0x0) {
          msg.clear();
          msg_binary = op == 0x2;
          in_msg = true;
        }
        if (!in_msg) continue;  // stray continuation frame
        msg += payload;
        if (fin) {
          in_msg = false;
          OnReply(c->id, msg_binary, std::move(msg));
          msg.clear();
        }
      } else if (op == 0x9) {
        bool answer;
        {
          std::lock_guard lk(st.mu);
          st.pings.push_back(SimClock::now());
          answer = st.answer_pings;
        }
        st.cv.notify_all();
        if (answer && !c->close_sent) c->Queue(EncodeFrame(0xA, payload));
      } else if (op == 0x8) {
        int code = payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 1005;
        {
          std::lock_guard lk(st.mu);
          st.closes.emplace_back(c->id, code);
        }
        st.cv.notify_all();
        Log("relay close received from program: " + std::to_string(code));
        if (c->close_sent) break;  // our close answered: done
        c->close_sent = true;
        c->Queue(EncodeFrame(0x8, payload.substr(0, 2)), true);
      }
      // pongs are ignored
    }
    c->closed = true;
    c->Shut();
    conns.erase(c->id);
    {
      std::lock_guard lk(st.mu);
      st.open--;
    }
    st.cv.notify_all();
    Log("relay disconnected (connection " + std::to_string(c->id) + ")");
  }

  asio::awaitable<void> WsWriter(std::shared_ptr<WsConn> c) {
    for (;;) {
      while (c->outq.empty() && !c->closed) {
        error_code ec;
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (c->closed) break;
      WsConn::Out out = std::move(c->outq.front());
      c->outq.pop_front();
      error_code ec;
      co_await asio::async_write(c->sock, asio::buffer(out.bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        c->Shut();
        break;
      }
      if (out.close_after) {
        error_code ig;
        c->sock.shutdown(tcp::socket::shutdown_send, ig);
        c->Shut();
        break;
      }
    }
  }

  // Closes every open relay with a close frame; forces the socket shut when
  // the program does not answer.
  void CloseAll(int code, const std::string& reason) {
    for (auto& [id, c] : conns) {
      if (c->close_sent || c->closed) continue;
      c->close_sent = true;
      c->Queue(EncodeFrame(0x8, ClosePayload(code, reason)));
      auto t = std::make_shared<asio::steady_timer>(*io, kCloseGrace);
      t->async_wait([t, c](error_code) { c->Shut(); });
      Log("relay closed with code " + std::to_string(code));
    }
  }

  void DropAll(bool reset) {
    for (auto& [id, c] : conns) {
      error_code ec;
      if (reset) c->sock.set_option(asio::socket_base::linger(true, 0), ec);
      c->closed = true;
      c->Shut();
      Log("relay connection " + std::to_string(id) + " dropped");
    }
  }

  // --- HTTP ------------------------------------------------------------

  using Response = http::response<http::string_body>;

  Response Answer(const http::request<http::string_body>& req, int status, std::string body,
                  std::string content_type = "application/json") {
    Response res{http::status(status), req.version()};
    res.set(http::field::server, "fernloop-gateway-sim");
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  std::string Envelope(int64_t code, std::string_view message, json::value data) {
    json::object o;
    o["code"] = code;
    o["message"] = message;
    o["request_id"] = "req_" + std::to_string(++api_seq);  // no lock: callers may hold st.mu
    o["data"] = std::move(data);
    return json::serialize(o);
  }

  Response Ok(const http::request<http::string_body>& req, json::value data) {
    return Answer(req, 200, Envelope(0, "ok", std::move(data)));
  }
  Response Fail(const http::request<http::string_body>& req, int status, int64_t code,
                std::string_view msg) {
    return Answer(req, status, Envelope(code, msg, nullptr));
  }

  // The login token of a bearer header when it is valid.
  bool BearerValid(const http::request<http::string_body>& req, std::string* token) {
    std::string auth(req[http::field::authorization]);
    if (auth.rfind("Bearer ", 0) != 0) return false;
    *token = auth.substr(7);
    std::lock_guard lk(st.mu);
    auto it = st.login_tokens.find(*token);
    return it != st.login_tokens.end() && it->second;
  }

  json::object SessionAnswer(const std::string& sid) {
    json::object d;
    std::string host = "127.0.0.1:" + std::to_string(port);
    d["session_id"] = sid;
    d["ws_url"] = "ws://" + host + "/relay/" + sid;
    std::lock_guard lk(st.mu);
    d["debug_url"] =
        st.debug_url_override ? *st.debug_url_override : "http://" + host + "/debug/" + sid;
    d["expires_at"] = st.expires_at_override.empty() ? NowRfc3339(24h) : st.expires_at_override;
    return d;
  }

  asio::awaitable<Response> HandleApi(const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = PathOf(target);
    std::vector<std::string> seg = Split(path);
    std::string method(req.method_string());
    {
      ApiCall call{method, target, {}, req.body(), SimClock::now()};
      for (const auto& f : req) call.headers.emplace(std::string(f.name_string()), f.value());
      std::lock_guard lk(st.mu);
      st.calls.push_back(std::move(call));
    }
    st.cv.notify_all();

    std::optional<Route> route;
    if (method == "POST" && path == "/api/cli/auth/login")
      route = Route::kLogin;
    else if (method == "POST" && path == "/api/cli/sessions")
      route = Route::kCreateSession;
    else if (method == "POST" && seg.size() == 5 && seg[0] == "api" && seg[1] == "cli" &&
             seg[2] == "sessions" && seg[4] == "heartbeat")
      route = Route::kHeartbeat;
    else if (method == "POST" && seg.size() == 5 && seg[0] == "api" && seg[1] == "cli" &&
             seg[2] == "sessions" && seg[4] == "close")
      route = Route::kCloseSession;
    else if (method == "GET" && seg.size() == 4 && seg[0] == "api" && seg[1] == "cli" &&
             seg[2] == "requests")
      route = Route::kGetRequest;

    if (method == "GET" && path == "/ping") co_return Ok(req, "pong");
    if (!route) co_return Fail(req, 404, 4040, "route not found");

    std::chrono::milliseconds stall{0};
    std::optional<Fault> fault;
    {
      std::lock_guard lk(st.mu);
      for (Route r : {Route::kAll, *route}) {
        auto it = st.stalls.find(r);
        if (it != st.stalls.end()) stall = std::max(stall, it->second);
      }
      for (auto& f : st.faults) {
        if (f.remaining > 0 && (f.route == Route::kAll || f.route == *route)) {
          f.remaining--;
          fault = f;
          break;
        }
      }
    }
    if (stall > 0ms) {
      asio::steady_timer t(co_await asio::this_coro::executor, stall);
      error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Injected faults answer HTTP 200: the program must go by the envelope.
    if (fault) co_return Fail(req, 200, fault->code, fault->message);

    if (*route == Route::kLogin) co_return Login(req);

    std::string token;
    if (!BearerValid(req, &token)) {
      Log("api " + method + " " + path + " refused: login token invalid or expired");
      co_return Fail(req, 401, 4002, "login token invalid or expired");
    }
    if (*route == Route::kCreateSession) {
      error_code ec;
      json::value body = json::parse(req.body(), ec);
      if (ec || !body.is_object()) co_return Fail(req, 400, 4000, "invalid request body");
      std::string sid;
      {
        std::lock_guard lk(st.mu);
        sid = st.NewId("s_");
        st.sessions[sid] = SessionInfo{sid, token, req.body(), 0, false};
      }
      Log("session " + sid + " created");
      co_return Ok(req, SessionAnswer(sid));
    }
    if (*route == Route::kHeartbeat || *route == Route::kCloseSession) {
      const std::string& sid = seg[3];
      bool known = false;
      {
        std::lock_guard lk(st.mu);
        auto it = st.sessions.find(sid);
        if (it != st.sessions.end()) {
          known = true;
          if (*route == Route::kHeartbeat)
            it->second.heartbeats++;
          else
            it->second.closed = true;
        }
      }
      if (!known) co_return Fail(req, 404, 4003, "session not found");
      Log(*route == Route::kHeartbeat ? "heartbeat for session " + sid
                                      : "session " + sid + " closed");
      json::object d;
      d["session_id"] = sid;
      d["status"] = *route == Route::kHeartbeat ? "active" : "closed";
      co_return Ok(req, std::move(d));
    }
    // GET /api/cli/requests/{id}
    std::optional<RequestDetail> det;
    {
      std::lock_guard lk(st.mu);
      auto it = st.stored.find(seg[3]);
      if (it != st.stored.end()) det = it->second;
    }
    if (!det) co_return Fail(req, 404, 4004, "request not found");
    json::object d;
    d["request_id"] = det->request_id;
    d["session_id"] = det->session_id;
    d["method"] = det->method;
    d["path"] = det->path;
    d["headers"] = MapJson(det->headers);
    d["body"] = det->body;
    d["status"] = det->status;
    d["duration_ms"] = det->duration_ms;
    d["error_code"] = det->error_code;
    d["source"] = det->source;
    d["created_at"] = det->created_at;
    Log("request " + det->request_id + " fetched");
    co_return Ok(req, std::move(d));
  }

  Response Login(const http::request<http::string_body>& req) {
    error_code ec;
    json::value body = json::parse(req.body(), ec);
    if (ec || !body.is_object()) return Fail(req, 400, 4000, "invalid request body");
    std::string token = Str(body.get_object(), "token");
    std::string key = Str(body.get_object(), "api_key");
    if (token.empty() && key.empty()) return Fail(req, 400, 4000, "token or api_key is required");
    bool by_token = !token.empty();
    const std::string& secret = by_token ? token : key;
    std::string what = by_token ? "debug token " : "api key ";
    std::optional<Credential> cred;
    std::string login;
    {
      std::lock_guard lk(st.mu);
      auto& table = by_token ? st.debug_tokens : st.api_keys;
      auto it = table.find(secret);
      if (it != table.end()) {
        cred = it->second;
        login = st.NewId("flt_") + st.NewId("");
        st.login_tokens[login] = true;
      }
    }
    if (!cred) {
      Log("login refused for " + what + MaskSecret(secret));
      return Fail(req, 401, 4001, by_token ? "invalid debug token" : "invalid api key");
    }
    Log("login ok for " + what + MaskSecret(secret));
    json::object d;
    d["token"] = login;
    d["user"] = json::object{{"id", "u_demo"}, {"email", "dev@example.com"}};
    d["app_id"] = cred->app_id;
    d["key_id"] = cred->key_id;
    d["default_project_id"] = cred->default_project_id;
    d["debug_token_id"] = by_token ? "dt_demo" : "";
    d["scope_type"] = cred->scope_type;
    d["scope_value"] = cred->default_project_id;
    return Ok(req, std::move(d));
  }

  // --- control routes ----------------------------------------------------

  json::value FrameJson(const Frame& f) {
    json::object o;
    o["connection"] = f.connection;
    o["binary"] = f.binary;
    o["type"] = f.type;
    o["request_id"] = f.request_id;
    o["data"] = f.data;
    o["data_base64"] = Base64(f.data);
    o["received_us"] =
        std::chrono::duration_cast<std::chrono::microseconds>(f.received - started).count();
    return o;
  }

  Response HandleControl(const http::request<http::string_body>& req) {
    std::string path = PathOf(std::string(req.target()));
    std::string method(req.method_string());
    error_code ec;
    json::value body;
    if (method == "POST" && !req.body().empty()) {
      body = json::parse(req.body(), ec);
      if (ec) return Fail(req, 400, 4000, "invalid JSON: " + ec.message());
    }
    if (method == "POST" && path == "/_sim/deliveries") return ControlDeliveries(req, body);
    if (method == "GET" && path == "/_sim/replies") {
      bool all = QueryParam(req.target(), "all").has_value();
      json::array a;
      std::lock_guard lk(st.mu);
      for (const Frame& f : st.frames) {
        if (all || f.type == "relay.response" || f.type == "relay.error") a.push_back(FrameJson(f));
      }
      return Ok(req, std::move(a));
    }
    if (method == "GET" && path == "/_sim/timings") {
      json::array a;
      std::lock_guard lk(st.mu);
      for (const auto& t : st.timings) {
        json::object o;
        o["request_id"] = t.request_id;
        o["sent_us"] =
            std::chrono::duration_cast<std::chrono::microseconds>(t.sent - started).count();
        if (t.replied) {
          o["latency_us"] =
              std::chrono::duration_cast<std::chrono::microseconds>(*t.replied - t.sent).count();
        }
        a.push_back(std::move(o));
      }
      return Ok(req, std::move(a));
    }
    if (method == "GET" && path == "/_sim/calls") {
      json::array a;
      std::lock_guard lk(st.mu);
      for (const ApiCall& c : st.calls) {
        json::object o;
        o["method"] = c.method;
        o["target"] = c.target;
        o["headers"] = MapJson(c.headers);
        o["body"] = c.body;
        a.push_back(std::move(o));
      }
      return Ok(req, std::move(a));
    }
    if (method == "GET" && path == "/_sim/state") {
      json::object o;
      json::array sessions;
      std::lock_guard lk(st.mu);
      for (const auto& [id, s] : st.sessions) {
        sessions.push_back(
            json::object{{"session_id", id}, {"heartbeats", s.heartbeats}, {"closed", s.closed}});
      }
      o["sessions"] = std::move(sessions);
      o["relay_connections_accepted"] = st.accepted;
      o["relay_connections_open"] = st.open;
      o["pings_received"] = st.pings.size();
      return Ok(req, std::move(o));
    }
    if (method == "POST" && path == "/_sim/reset") {
      ResetLocked();
      return Ok(req, nullptr);
    }
    if (method == "POST" && path == "/_sim/requests" && body.is_object()) {
      const json::object& o = body.get_object();
      RequestDetail d{Str(o, "request_id"), Str(o, "session_id"),  Str(o, "method"),
                      Str(o, "path"),       StrMap(o, "headers"),  Str(o, "body"),
                      Int(o, "status"),     Int(o, "duration_ms"), Str(o, "error_code"),
                      Str(o, "source"),     Str(o, "created_at")};
      if (d.request_id.empty()) return Fail(req, 400, 4000, "request_id is required");
      std::lock_guard lk(st.mu);
      st.stored[d.request_id] = std::move(d);
      return Ok(req, nullptr);
    }
    if (method == "POST" && path == "/_sim/fault" && body.is_object()) {
      Status s = ControlFault(body.get_object());
      if (!s) return Fail(req, 400, 4000, s.error().message());
      return Ok(req, nullptr);
    }
    return Fail(req, 404, 4040, "route not found");
  }

  Status ControlFault(const json::object& o) {
    std::string kind = Str(o, "kind");
    Route route = Route::kAll;
    if (o.contains("route")) {
      auto r = ParseRoute(Str(o, "route"));
      if (!r) return Error("unknown route: " + Str(o, "route"));
      route = *r;
    }
    if (kind == "api_code") {
      std::lock_guard lk(st.mu);
      st.faults.push_back(
          {route, Int(o, "code", 5000), Str(o, "message"), int(Int(o, "count", 1))});
    } else if (kind == "api_stall") {
      std::lock_guard lk(st.mu);
      st.stalls[route] = std::chrono::milliseconds(Int(o, "ms"));
    } else if (kind == "expire_tokens") {
      ExpireLocked();
    } else if (kind == "refuse_handshakes") {
      std::lock_guard lk(st.mu);
      st.refuse_count = int(Int(o, "count", 1));
      st.refuse_status = int(Int(o, "status", 503));
    } else if (kind == "pings") {
      auto it = o.find("answer");
      std::lock_guard lk(st.mu);
      st.answer_pings = it != o.end() && it->value().is_bool() && it->value().get_bool();
    } else if (kind == "app_ping") {
      return SendOn("current", EncodeFrame(0x1, R"({"type":"ping"})"));
    } else if (kind == "send_raw") {
      std::string data = o.contains("base64") ? DecodeBase64(Str(o, "base64")) : Str(o, "text");
      int64_t size = Int(o, "size");  // pad to this many bytes: a huge message
      if (size > int64_t(data.size())) data.append(size_t(size) - data.size(), 'x');
      bool binary = o.contains("binary") && o.at("binary").is_bool() && o.at("binary").get_bool();
      return SendOn("current", EncodeFrame(binary ? 0x2 : 0x1, data));
    } else if (kind == "close") {
      CloseAll(int(Int(o, "code", 1000)), Str(o, "reason"));
    } else if (kind == "drop") {
      auto it = o.find("reset");
      DropAll(it != o.end() && it->value().is_bool() && it->value().get_bool());
    } else {
      return Error("unknown fault kind: " + kind);
    }
    return Status::Ok();
  }

  Status SendOn(std::string_view session, std::string frame) {
    auto c = FindConn(session);
    if (!c) return Error("no relay connection");
    c->Queue(std::move(frame));
    return Status::Ok();
  }

  void ExpireLocked() {
    std::lock_guard lk(st.mu);
    for (auto& [t, valid] : st.login_tokens) valid = false;
  }

  void ResetLocked() {
    {
      std::lock_guard lk(st.mu);
      st.frames.clear();
      st.pings.clear();
      st.closes.clear();
      st.timings.clear();
      st.timing_index.clear();
      st.replied = 0;
      st.calls.clear();
      st.handshakes.clear();
      st.faults.clear();
      st.stalls.clear();
      st.refuse_count = 0;
      st.answer_pings = true;
    }
    st.cv.notify_all();
  }

  // Body: a delivery object, an array of them, or {"delivery": {...} |
  // "deliveries": [...], "count": N, "concurrency": C, "session": "..."}.
  Response ControlDeliveries(const http::request<http::string_body>& req, const json::value& body) {
    std::vector<json::object> list;
    int64_t count = 1, concurrency = 0;
    std::string session = "current";
    auto add = [&](const json::value& v) {
      if (v.is_object()) list.push_back(v.get_object());
    };
    if (body.is_array()) {
      for (const auto& v : body.get_array()) add(v);
    } else if (body.is_object()) {
      const json::object& o = body.get_object();
      if (o.contains("delivery") || o.contains("deliveries")) {
        if (o.contains("delivery")) add(o.at("delivery"));
        if (o.contains("deliveries") && o.at("deliveries").is_array()) {
          for (const auto& v : o.at("deliveries").get_array()) add(v);
        }
        count = std::max<int64_t>(1, Int(o, "count", 1));
        concurrency = std::max<int64_t>(0, Int(o, "concurrency", 0));
        if (o.contains("session")) session = Str(o, "session");
      } else {
        add(body);
      }
    }
    if (list.empty()) return Fail(req, 400, 4000, "no delivery given");
    auto c = FindConn(session);
    if (!c) return Fail(req, 409, 4009, "no relay connection");
    // Ids are fixed up front so the answer can name them all.
    std::vector<std::pair<std::string, std::string>> todo;  // id, payload
    json::array ids;
    for (int64_t i = 0; i < count; ++i) {
      for (const auto& o : list) {
        Delivery d = DeliveryFromJson(o);
        if (count > 1) d.request_id.clear();
        std::string created;
        std::string rid = Register(d, c->session_id, &created);
        todo.emplace_back(rid, PayloadOf(d, rid, created));
        ids.push_back(json::string(rid));
      }
    }
    if (concurrency == 0) {
      for (auto& [rid, payload] : todo) SendDelivery(c, rid, payload);
    } else {
      asio::co_spawn(*io, Feed(c, std::move(todo), int(concurrency)), Caught());
    }
    json::object d;
    d["request_ids"] = std::move(ids);
    return Ok(req, std::move(d));
  }

  // Sends deliveries keeping at most `concurrency` of them unanswered.
  asio::awaitable<void> Feed(std::shared_ptr<WsConn> c,
                             std::vector<std::pair<std::string, std::string>> todo,
                             int concurrency) {
    auto batch = std::make_shared<Batch>(co_await asio::this_coro::executor);
    for (auto& [rid, payload] : todo) {
      while (batch->inflight >= concurrency && !c->closed) {
        batch->wake.expires_after(1s);
        error_code ec;
        co_await batch->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (c->closed) break;
      batch->inflight++;
      batch_of[rid] = batch;
      SendDelivery(c, rid, payload);
    }
  }

  // --- connections -------------------------------------------------------

  asio::awaitable<void> Upgrade(tcp::socket sock, beast::flat_buffer& buf,
                                const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::vector<std::string> seg = Split(PathOf(target));
    Handshake hs{target, {}, 0, SimClock::now()};
    for (const auto& f : req) hs.headers.emplace(std::string(f.name_string()), f.value());
    auto query_token = QueryParam(target, "token");
    std::string auth(req[http::field::authorization]);
    std::string key(req["Sec-WebSocket-Key"]);
    int status = 101;
    std::string why;
    {
      std::lock_guard lk(st.mu);
      auto valid = [&](const std::string& t) {
        auto it = st.login_tokens.find(t);
        return it != st.login_tokens.end() && it->second;
      };
      if (st.refuse_count > 0) {
        st.refuse_count--;
        status = st.refuse_status;
        why = "refused on demand";
      } else if (seg.size() != 2 || !st.sessions.count(seg[1])) {
        status = 404;
        why = "unknown session";
      } else if (!query_token || !valid(*query_token) || auth != "Bearer " + *query_token) {
        status = 401;
        why = "token missing from query or Authorization header, or invalid";
      } else if (key.empty() || req["Sec-WebSocket-Version"] != "13") {
        status = 400;
        why = "not a WebSocket version 13 handshake";
      }
      hs.status = status;
      st.handshakes.push_back(hs);
    }
    st.cv.notify_all();
    error_code ec;
    if (status != 101) {
      Log("relay handshake refused: " + std::to_string(status) + " (" + why + ")");
      Response res = Answer(req, status, why + "\n", "text/plain");
      res.keep_alive(false);
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    // Registered before the 101 goes out: once the program sees the upgrade
    // succeed, control calls must find this connection.
    int id;
    {
      std::lock_guard lk(st.mu);
      id = ++st.accepted;
      st.open++;
    }
    st.cv.notify_all();
    auto c = std::make_shared<WsConn>(std::move(sock), id, seg[1]);
    auto data = buf.data();
    c->rbuf.assign(static_cast<const char*>(data.data()), data.size());
    error_code ig;
    c->sock.set_option(tcp::no_delay(true), ig);
    conns[id] = c;
    // The 101 is the first thing the writer sends.
    c->Queue(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        WebSocketAccept(key) + "\r\n\r\n");
    Log("relay connected (session " + seg[1] + ", connection " + std::to_string(id) + ")");
    asio::co_spawn(*io, WsWriter(c), Caught());
    co_await WsReader(c);
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxMessage);
      error_code ec;
      co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      std::string path = PathOf(std::string(req.target()));
      if (path.rfind("/relay/", 0) == 0 && IsUpgrade(req)) {
        co_await Upgrade(std::move(sock), buf, req);
        co_return;
      }
      // Not a conditional expression: g++ 12 miscompiles co_await inside one.
      Response res;
      if (path.rfind("/_sim/", 0) == 0) {
        res = HandleControl(req);
      } else {
        res = co_await HandleApi(req);
      }
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) break;
    }
    error_code ig;
    sock.shutdown(tcp::socket::shutdown_send, ig);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      error_code ec;
      tcp::socket s =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      asio::co_spawn(*io, Serve(std::move(s)), Caught());
    }
  }
};

}  // namespace fl::sim

namespace fl::sim {

GatewaySim::GatewaySim(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

GatewaySim::~GatewaySim() {
  Stop();
}

Result<int> GatewaySim::Start(std::string_view listen) {
  if (impl_->running) return Error("gateway simulator already started");
  std::string host = "127.0.0.1";
  std::string port_text(listen);
  if (size_t colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = std::string(listen.substr(0, colon));
    port_text = std::string(listen.substr(colon + 1));
  }
  if (host != "127.0.0.1" && host != "localhost") {
    return Error("listen address must be 127.0.0.1, not " + host);
  }
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(port_text, &used);
    if (used != port_text.size() || port < 0 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error("invalid listen port: " + port_text);
  }
  auto& im = *impl_;
  im.io = std::make_unique<asio::io_context>(1);
  im.acceptor = std::make_unique<tcp::acceptor>(*im.io);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), uint16_t(port));
  im.acceptor->open(ep.protocol(), ec);
  if (!ec) im.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor->bind(ep, ec);
  if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    im.acceptor.reset();
    im.io.reset();
    return Error("listen on 127.0.0.1:" + port_text + ": " + ec.message());
  }
  im.port = im.acceptor->local_endpoint().port();
  asio::co_spawn(*im.io, im.Accept(), im.Caught());
  im.running = true;
  im.thread = std::thread([&im] {
    for (;;) {
      try {
        im.io->run();
        return;
      } catch (const std::exception& e) {
        im.Log(std::string("internal error: ") + e.what());
      }
    }
  });
  return im.port;
}

void GatewaySim::Stop() {
  auto& im = *impl_;
  if (!im.running) return;
  asio::post(*im.io, [&im] {
    error_code ec;
    im.acceptor->close(ec);
    for (auto& [id, c] : im.conns) c->Shut();
    im.io->stop();
  });
  im.thread.join();
  im.conns.clear();
  im.batch_of.clear();
  im.acceptor.reset();
  im.io.reset();  // destroys pending operations and with them every socket
  im.running = false;
}

int GatewaySim::port() const {
  return impl_->port;
}

std::string GatewaySim::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void GatewaySim::AddDebugToken(std::string token, Credential credential) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.debug_tokens[std::move(token)] = std::move(credential);
}

void GatewaySim::AddApiKey(std::string key, Credential credential) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.api_keys[std::move(key)] = std::move(credential);
}

void GatewaySim::SetSessionAnswer(std::optional<std::string> debug_url, std::string expires_at) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.debug_url_override = std::move(debug_url);
  impl_->st.expires_at_override = std::move(expires_at);
}

Result<std::string> GatewaySim::InjectDelivery(const Delivery& delivery, std::string_view session) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo([&]() -> Result<std::string> { return impl_->Inject(delivery, session); });
}

Result<std::string> GatewaySim::InjectDeliveryJson(std::string_view payload_json,
                                                   std::string_view session) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo(
      [&]() -> Result<std::string> { return impl_->InjectJson(payload_json, session); });
}

void GatewaySim::StoreRequest(RequestDetail detail) {
  std::lock_guard lk(impl_->st.mu);
  std::string id = detail.request_id;
  impl_->st.stored[id] = std::move(detail);
}

std::vector<Frame> GatewaySim::Frames() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.frames;
}

namespace {
std::vector<Frame> OnlyReplies(const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const Frame& f : frames) {
    if (f.type == "relay.response" || f.type == "relay.error") out.push_back(f);
  }
  return out;
}
}  // namespace

std::vector<Frame> GatewaySim::Replies() const {
  return OnlyReplies(Frames());
}

std::vector<Frame> GatewaySim::WaitForReplies(size_t count,
                                              std::chrono::milliseconds timeout) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  std::vector<Frame> out;
  st.cv.wait_for(lk, timeout, [&] {
    out = OnlyReplies(st.frames);
    return out.size() >= count;
  });
  return out;
}

std::vector<Frame> GatewaySim::WaitForFrames(size_t count,
                                             std::chrono::milliseconds timeout) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  st.cv.wait_for(lk, timeout, [&] { return st.frames.size() >= count; });
  return st.frames;
}

std::vector<SimClock::time_point> GatewaySim::PingsReceived() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.pings;
}

std::vector<std::pair<int, int>> GatewaySim::ClosesReceived() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.closes;
}

std::vector<DeliveryTiming> GatewaySim::Timings() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.timings;
}

size_t GatewaySim::RepliedCount() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.replied;
}

std::vector<ApiCall> GatewaySim::ApiCalls() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.calls;
}

bool GatewaySim::WaitForApiCall(std::string_view method, std::string_view path,
                                std::chrono::milliseconds timeout, size_t count) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  return st.cv.wait_for(lk, timeout, [&] {
    size_t n = 0;
    for (const ApiCall& c : st.calls) {
      if (c.method == method && PathOf(c.target) == path) n++;
    }
    return n >= count;
  });
}

std::vector<Handshake> GatewaySim::Handshakes() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.handshakes;
}

std::vector<SessionInfo> GatewaySim::Sessions() const {
  std::lock_guard lk(impl_->st.mu);
  std::vector<SessionInfo> out;
  for (const auto& [id, s] : impl_->st.sessions) out.push_back(s);
  return out;
}

bool GatewaySim::WaitForRelayConnection(int count, std::chrono::milliseconds timeout) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  return st.cv.wait_for(lk, timeout, [&] { return st.accepted >= count; });
}

int GatewaySim::RelayConnectionsAccepted() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.accepted;
}

int GatewaySim::RelayConnectionsOpen() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.open;
}

bool GatewaySim::WaitForRelayDisconnect(std::chrono::milliseconds timeout) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  return st.cv.wait_for(lk, timeout, [&] { return st.open == 0; });
}

void GatewaySim::FailNextApiCalls(Route route, int64_t code, std::string message, int count) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.faults.push_back({route, code, std::move(message), count});
}

void GatewaySim::StallApi(std::chrono::milliseconds delay, Route route) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.stalls[route] = delay;
}

void GatewaySim::ExpireLoginTokens() {
  impl_->ExpireLocked();
}

void GatewaySim::RefuseHandshakes(int count, int status) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.refuse_count = count;
  impl_->st.refuse_status = status;
}

void GatewaySim::AnswerPings(bool answer) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.answer_pings = answer;
}

Status GatewaySim::SendAppPing() {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo(
      [&] { return impl_->SendOn("current", EncodeFrame(0x1, R"({"type":"ping"})")); });
}

Status GatewaySim::SendRaw(std::string data, bool binary) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo(
      [&] { return impl_->SendOn("current", EncodeFrame(binary ? 0x2 : 0x1, data)); });
}

Status GatewaySim::CloseRelay(int code, std::string reason) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo([&] {
    if (impl_->conns.empty()) return Status(Error("no relay connection"));
    impl_->CloseAll(code, reason);
    return Status::Ok();
  });
}

Status GatewaySim::DropRelay(bool reset) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo([&] {
    if (impl_->conns.empty()) return Status(Error("no relay connection"));
    impl_->DropAll(reset);
    return Status::Ok();
  });
}

void GatewaySim::Reset() {
  impl_->ResetLocked();
}

}  // namespace fl::sim
