#include "inspect/connection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string_view>

#include "inspect/assets.h"
#include "inspect/edit_request.h"
#include "inspect/head_check.h"
#include "inspect/server_state.h"
#include "inspect/target.h"
#include "json/decode.h"

namespace fl::inspect {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// The largest request head (request line and headers) that is read.
constexpr uint32_t kMaxHead = 16u << 10;

std::string_view View(beast::string_view s) {
  return {s.data(), s.size()};
}

size_t QueueLimit(const std::weak_ptr<ServerState>& server) {
  const auto s = server.lock();
  return s ? s->limits.feed_queue_bytes : 0;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::weak_ptr<ServerState> server, uint64_t id)
    : stream_(std::move(socket)),
      server_(std::move(server)),
      id_(id),
      queue_(QueueLimit(server_)),
      cutoff_(stream_.get_executor()) {}

Connection::~Connection() {
  // A connection can end without Close(): a replay whose result was
  // dropped released the last reference to it.
  if (auto s = server_.lock()) {
    s->connections.erase(id_);
    s->feeds.erase(id_);
  }
}

std::shared_ptr<ServerState> Connection::Live() const {
  auto s = server_.lock();
  if (!s || s->stopped || closed_) return nullptr;
  return s;
}

void Connection::Start() {
  WaitForRequest();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  cutoff_.cancel();
  error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
  if (auto s = server_.lock()) {
    s->connections.erase(id_);
    s->feeds.erase(id_);
  }
}

bool Connection::Unfinished() const {
  return !closed_ && state_ == State::kHead;
}

// Waits for the first byte of a request as long as a connection may stay
// idle; the head's own, shorter time limit starts with that byte.
void Connection::WaitForRequest() {
  const auto s = Live();
  if (!s) return Close();
  state_ = State::kHead;
  if (buffer_.size() > 0) return ReadHead();  // sent right behind the last one
  stream_.expires_after(s->limits.request_timeout);
  stream_.async_read_some(buffer_.prepare(kMaxHead),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            self->buffer_.commit(n);
                            if (ec || !self->Live()) return self->Close();
                            self->ReadHead();
                          });
}

void Connection::ReadHead() {
  const auto s = Live();
  if (!s) return Close();
  parser_.emplace();
  parser_->header_limit(kMaxHead);
  // The limit depends on the path: LimitBody() sets it once the head is in.
  parser_->body_limit(boost::none);
  stream_.expires_after(s->limits.header_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, size_t) { self->OnHead(ec); });
}

void Connection::OnHead(error_code ec) {
  const auto s = Live();
  // Closed by the browser, timed out, or not HTTP: nothing worth an answer.
  if (!s || ec) return Close();
  state_ = State::kBusy;
  const Request& req = parser_->get();
  version_ = req.version();
  keep_alive_ = req.keep_alive();
  // Both refusals end the connection: what follows such a head cannot be
  // trusted to be a request, and a sender without the key has no claim to
  // a slot (nor to answers piling up unread in it).
  if (auto problem = HeadProblem(req)) {
    return Send(TextResponse(http::status::bad_request, *problem, version_, false));
  }
  const RequestFacts facts{
      View(req.method_string()),      View(req.target()),          View(req[http::field::host]),
      View(req[http::field::origin]), View(req[View(kKeyHeader)]), View(req["Sec-Fetch-Site"]),
  };
  if (auto refusal = s->guard.Check(facts)) {
    return Send(TextResponse(http::status::forbidden, refusal->reason, version_, false));
  }
  if (parser_->is_done()) return Handle(*s, req);
  if (!LimitBody(*s)) return;
  state_ = State::kBody;
  stream_.expires_after(s->limits.request_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
}

// Sets the body limit of the request whose head is in: an edited replay
// may carry far more than any other request. A request that announces more
// than its limit ends the connection unread; an edited replay is told why
// first. False when the request is not read further.
bool Connection::LimitBody(ServerState& s) {
  const Request& req = parser_->get();
  const bool edit = TargetPath(View(req.target())) == kEditReplayPath;
  const size_t limit = edit ? s.limits.max_edit_body : s.limits.max_request_body;
  parser_->body_limit(limit);
  const auto length = parser_->content_length();
  if (!length || *length <= limit) return true;
  if (!edit) {
    Close();
    return false;
  }
  Send(MakeResponse(
      http::status::bad_request, "application/json",
      ErrorJson("the edited request is larger than " + std::to_string(limit) + " bytes"), version_,
      false));
  return false;
}

void Connection::OnBody(error_code ec) {
  const auto s = Live();
  if (!s || ec) return Close();
  state_ = State::kBusy;
  Handle(*s, parser_->get());
}

void Connection::Handle(ServerState& s, const Request& req) {
  const std::string_view path = TargetPath(View(req.target()));
  const bool get = req.method() == http::verb::get;
  auto not_allowed = [&](std::string_view allow) {
    Response res =
        TextResponse(http::status::method_not_allowed, "method not allowed", version_, keep_alive_);
    res.set(http::field::allow, allow);
    Send(std::move(res));
  };

  if (path == "/") {
    if (!get) return not_allowed("GET");
    return Send(
        MakeResponse(http::status::ok, "text/html; charset=utf-8", s.page, version_, keep_alive_));
  }
  if (const Asset* asset = FindAsset(path)) {
    if (!get) return not_allowed("GET");
    return Send(MakeResponse(http::status::ok, asset->content_type, std::string(asset->body),
                             version_, keep_alive_));
  }
  if (path == "/events") {
    if (!get) return not_allowed("GET");
    return StartFeed(s, req);
  }
  if (path == "/api/har") {
    if (!get) return not_allowed("GET");
    return SendHar(s);
  }
  if (path == "/replay") {
    if (req.method() != http::verb::post) return not_allowed("POST");
    return Replay(s, req);
  }
  if (path == kEditReplayPath) {
    if (req.method() != http::verb::post) return not_allowed("POST");
    return EditReplay(s, req);
  }
  if (path == "/reveal") {
    if (req.method() != http::verb::post) return not_allowed("POST");
    return Reveal(s, req);
  }
  Send(TextResponse(http::status::not_found, "not found", version_, keep_alive_));
}

// GET /api/har: the history as a HAR file, which the browser saves.
void Connection::SendHar(ServerState& s) {
  if (!s.hooks.har) {
    return Send(MakeResponse(http::status::service_unavailable, "application/json",
                             ErrorJson("this session keeps no history"), version_, keep_alive_));
  }
  Response res = MakeResponse(http::status::ok, "application/json; charset=utf-8", s.hooks.har(),
                              version_, keep_alive_);
  res.set(http::field::content_disposition, "attachment; filename=\"fernloop-cli.har\"");
  Send(std::move(res));
}

// POST /replay with {"request_id":"..."}: answers the replay.response or
// replay.error object of the session's replay, 404 for an unknown id.
void Connection::Replay(ServerState& s, const Request& req) {
  // Only the page's own fetch sends JSON; an HTML form cannot.
  const std::string_view type = View(req[http::field::content_type]);
  if (!type.starts_with("application/json")) {
    return Send(TextResponse(http::status::unsupported_media_type,
                             "a replay request is a JSON object", version_, keep_alive_));
  }
  std::string request_id;
  json::Fields fields("replay request");
  fields.String("request_id", &request_id);
  if (!json::DecodeObject(req.body(), fields).ok() || request_id.empty()) {
    return Send(MakeResponse(http::status::bad_request, "application/json",
                             ErrorJson("expected {\"request_id\":\"...\"}"), version_,
                             keep_alive_));
  }
  if (!s.hooks.replay) {
    return Send(MakeResponse(http::status::service_unavailable, "application/json",
                             ErrorJson("this session cannot replay"), version_, keep_alive_));
  }
  awaiting_replay_ = true;
  // The callback holds the connection until the session answers (or drops
  // the callback). Nothing may follow this call: it may answer at once.
  s.hooks.replay(std::move(request_id), [self = shared_from_this()](Result<std::string> result) {
    self->OnReplayed(std::move(result));
  });
}

void Connection::OnReplayed(Result<std::string> result) {
  if (!awaiting_replay_) return;
  awaiting_replay_ = false;
  if (!Live()) return Close();
  if (!result.ok()) {
    return Send(MakeResponse(http::status::not_found, "application/json",
                             ErrorJson(result.error().message()), version_, keep_alive_));
  }
  Send(MakeResponse(http::status::ok, "application/json", std::move(result.value()), version_,
                    keep_alive_));
}

void Connection::Send(Response res) {
  const auto s = Live();
  if (!s) return Close();
  response_.emplace(std::move(res));
  stream_.expires_after(s->limits.write_timeout);
  http::async_write(stream_, *response_,
                    [self = shared_from_this()](error_code ec, size_t) { self->OnSent(ec); });
}

void Connection::OnSent(error_code ec) {
  const bool keep_alive = response_ && response_->keep_alive();
  response_.reset();
  if (ec || !keep_alive) return Close();
  WaitForRequest();
}

// GET /events: a close-delimited text/event-stream answer. It opens with a
// reset event and the session's history, then carries every published
// event until the browser leaves, the server stops, or the browser falls
// behind by more than the queue allows.
void Connection::StartFeed(ServerState& s, const Request& req) {
  if (s.feeds.size() >= s.limits.max_feeds) {
    return Send(TextResponse(http::status::service_unavailable,
                             "too many inspector pages are open: close one and reload", version_,
                             false));
  }
  state_ = State::kFeed;
  s.feeds[id_] = weak_from_this();

  http::response<http::empty_body> head(http::status::ok, req.version());
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  AddSecurityHeaders(head);
  head.keep_alive(false);
  std::ostringstream text;
  text << head.base();
  // How long the browser waits before it reconnects after a lost feed.
  text << "retry: 2000\n\n";

  writing_.push_back(std::make_shared<const std::string>(text.str()));
  writing_.push_back(std::make_shared<const std::string>(ResetFrame()));
  if (s.hooks.snapshot) {
    for (const std::string& event : s.hooks.snapshot()) {
      writing_.push_back(std::make_shared<const std::string>(FormatEvent(event)));
    }
  }
  // The history is written as the first write, outside the queue's limit:
  // the limit is about live events piling up behind it.
  stream_.expires_never();
  WatchFeed();
  Flush();
}

// A feed's browser sends nothing; a read that ends means it has gone.
void Connection::WatchFeed() {
  stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](error_code ec, size_t) {
    if (ec || !self->Live()) return self->Close();
    self->WatchFeed();
  });
}

void Connection::Push(const Frame& frame) {
  if (closed_ || state_ != State::kFeed || queue_.ended()) return;
  if (!queue_.Push(frame) && queue_.ended()) {
    // Fell behind: the reload notice replaces what waited. A browser that
    // does not take even that within the write time limit is cut off.
    if (const auto s = Live()) {
      cutoff_.expires_after(s->limits.write_timeout);
      cutoff_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->Close();
      });
    }
  }
  Flush();
}

void Connection::Flush() {
  if (closed_ || write_in_flight_) return;
  if (writing_.empty()) writing_ = queue_.Take();
  if (writing_.empty()) {
    if (queue_.ended()) Close();  // the reload notice has gone out
    return;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(writing_.size());
  for (const Frame& f : writing_) buffers.push_back(asio::buffer(*f));
  write_in_flight_ = true;
  asio::async_write(stream_, buffers,
                    [self = shared_from_this()](error_code ec, size_t) { self->OnFlushed(ec); });
}

void Connection::OnFlushed(error_code ec) {
  write_in_flight_ = false;
  writing_.clear();
  if (ec || !Live()) return Close();
  Flush();
}

}  // namespace fl::inspect
