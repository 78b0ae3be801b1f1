/*
 * Tracks the relay connections the server accepts, keyed by an increasing connection number, and
 * carries deliveries out over them and frames back in. Inject and InjectJson pick a connection
 * with Find, register the delivery in the shared State, and hand it to SendDelivery, which starts
 * the delivery's timing and then queues the encoded text frame. Relay does the same for a prepared
 * list, either all at once or through the Feed coroutine, which caps unanswered deliveries with a
 * Batch made for each call. RelayConn reports back through OnRelayMessage, which records each
 * frame and books replies, and through OnRelayEnded, which unregisters the connection. Counters in
 * State change under its mutex and are followed by a notify, so waiting threads recheck.
 */
#include "relay_hub.h"

#include <boost/json.hpp>

#include "delivery_wire.h"
#include "frame_codec.h"
#include "json_fields.h"

namespace fl::sim {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {
constexpr auto kCloseGrace = 3s;  // wait for the program's close answer
}  // namespace

std::shared_ptr<RelayConn> RelayHub::Open(tcp::socket sock, std::string session_id) {
  // Registered before the 101 goes out: once the program sees the upgrade
  // succeed, control calls must find this connection.
  int id;
  {
    std::lock_guard lk(st_.mu);
    // Connection numbers start at 1 and are never reused: accepted only grows, while open falls
    // again in OnRelayEnded.
    id = ++st_.accepted;
    st_.open++;
  }
  // Notified outside the lock, so threads in WaitForRelayConnection wake and see the raised
  // accepted count.
  st_.cv.notify_all();
  error_code ig;
  // Turns off Nagle's algorithm so each small frame goes out without waiting to be coalesced; a
  // failure to set it is ignored.
  sock.set_option(tcp::no_delay(true), ig);
  auto c = std::make_shared<RelayConn>(std::move(sock), id, session_id, st_, log_, *this);
  conns_[id] = c;
  log_("relay connected (session " + session_id + ", connection " + std::to_string(id) + ")");
  return c;
}

std::shared_ptr<RelayConn> RelayHub::Find(std::string_view session) const {
  // Walks from the highest connection number down, so the newest usable match wins; e.g. with
  // connections 1 and 3 both of session s, Find("s") returns 3.
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if (!it->second->usable()) continue;
    if (session == "current" || session.empty() || it->second->session_id() == session) {
      return it->second;
    }
  }
  return nullptr;
}

void RelayHub::SendDelivery(RelayConn& c, const std::string& rid, const std::string& payload) {
  std::string env = RequestEnvelope(rid, c.session_id(), payload);
  {
    std::lock_guard lk(st_.mu);
    // Lets OnRelayMessage find this delivery's timing slot and stamp its reply time; a resent ID
    // is pointed at its newest slot.
    st_.timing_index[rid] = st_.timings.size();
    st_.timings.push_back({rid, SimClock::now(), std::nullopt});
  }
  // A false return means the frame was not queued, so the ID is booked as not sent and no "sent"
  // line is logged.
  if (!c.QueueDelivery(rid, EncodeFrame(kOpText, env))) {
    st_.NotSent(rid);
    return;
  }
  log_("delivery " + rid + " sent");
}

Result<std::string> RelayHub::Inject(const Delivery& d, std::string_view session) {
  auto c = Find(session);
  if (!c) {
    std::string rid = d.request_id;
    // Even without a connection the delivery gets an ID, so the failure shows in the accounting;
    // the caller's ID is kept, otherwise a fresh "r_" one is made under the lock.
    if (rid.empty()) {
      std::lock_guard lk(st_.mu);
      rid = st_.NewId("r_");
    }
    st_.NotSent(rid);
    return Error("no relay connection for session " + std::string(session));
  }
  std::string created;
  std::string rid = st_.Register(d, c->session_id(), &created);
  SendDelivery(*c, rid, RequestPayload(d, rid, created));
  return rid;
}

Result<std::string> RelayHub::InjectJson(std::string_view text, std::string_view session) {
  error_code ec;
  json::value v = json::parse(text, ec);
  // Unparsable text is rejected before the connection lookup and leaves no trace in the
  // accounting.
  if (ec) return Error("payload is not JSON: " + ec.message());
  auto c = Find(session);
  if (!c) {
    std::string rid;
    if (const json::object* o = v.if_object()) rid = Str(*o, "request_id");
    if (rid.empty()) {
      std::lock_guard lk(st_.mu);
      rid = st_.NewId("r_");
    }
    st_.NotSent(rid);
    return Error("no relay connection for session " + std::string(session));
  }
  std::string rid;
  if (json::object* o = v.if_object()) {
    rid = Str(*o, "request_id");
    Delivery d = DeliveryFromJson(*o);
    std::string created;
    // An object without request_id gets one assigned and written back into the JSON, so the
    // program receives the same ID the simulator books.
    if (rid.empty()) {
      d.request_id.clear();
      rid = st_.Register(d, c->session_id(), &created);
      (*o)["request_id"] = rid;
    } else {
      d.request_id = rid;
      st_.Register(d, c->session_id(), &created);
    }
  } else {
    // A payload that parses but is not an object is relayed as it is under a fresh ID, without
    // being registered.
    std::lock_guard lk(st_.mu);
    rid = st_.NewId("r_");
  }
  SendDelivery(*c, rid, json::serialize(v));
  return rid;
}

void RelayHub::Relay(const std::shared_ptr<RelayConn>& c, std::vector<PreparedDelivery> todo,
                     int concurrency) {
  // With concurrency 0 everything is queued synchronously; any other value runs Feed as a
  // coroutine on the I/O context, and its exceptions go to the log's reporter.
  if (concurrency == 0) {
    for (auto& [rid, payload] : todo) SendDelivery(*c, rid, payload);
    return;
  }
  asio::co_spawn(io_, Feed(c, std::move(todo), concurrency), log_.Reporter());
}

asio::awaitable<void> RelayHub::Feed(std::shared_ptr<RelayConn> c,
                                     std::vector<PreparedDelivery> todo, int concurrency) {
  // Shared through batch_of_, so OnRelayMessage can decrement inflight and cancel the timer when a
  // reply arrives.
  auto batch = std::make_shared<Batch>(co_await asio::this_coro::executor);
  size_t next = 0;
  for (; next < todo.size(); ++next) {
    // The wait ends when a reply cancels the timer or after 1s, so a closed connection is noticed
    // within a second even if no reply comes. Both outcomes just recheck, which is why the error
    // code is ignored.
    while (batch->inflight >= concurrency && !c->closed()) {
      batch->wake.expires_after(1s);
      error_code ec;
      co_await batch->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (c->closed()) break;
    batch->inflight++;
    batch_of_[todo[next].first] = batch;
    SendDelivery(*c, todo[next].first, todo[next].second);
  }
  // The connection ended first: the rest never leave.
  for (; next < todo.size(); ++next) st_.NotSent(todo[next].first);
}

Status RelayHub::SendOn(std::string_view session, std::string frame) {
  auto c = Find(session);
  if (!c) return Error("no relay connection");
  c->Queue(std::move(frame));
  return Status::Ok();
}

void RelayHub::CloseAll(int code, const std::string& reason) {
  for (auto& [id, c] : conns_) {
    if (!c->usable()) continue;
    c->Close(code, reason, kCloseGrace);
    log_("relay closed with code " + std::to_string(code));
  }
}

void RelayHub::DropAll(bool reset) {
  for (auto& [id, c] : conns_) {
    c->Drop(reset);
    log_("relay connection " + std::to_string(id) + " dropped");
  }
}

void RelayHub::ShutAll() {
  for (auto& [id, c] : conns_) c->Shut();
}

void RelayHub::Clear() {
  for (auto& [id, c] : conns_) c->DiscardQueue();
  conns_.clear();
  batch_of_.clear();
}

// Every frame is recorded, binary or non-JSON ones too, and those keep an empty type and request
// ID; the request ID comes from the envelope, or else from its payload object.
void RelayHub::OnRelayMessage(RelayConn& conn, bool binary, std::string data) {
  Frame f;
  f.binary = binary;
  f.received = SimClock::now();
  f.connection = conn.id();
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
    std::lock_guard lk(st_.mu);
    if (reply) {
      st_.ledger.Replied(f.request_id);
      auto it = st_.timing_index.find(f.request_id);
      // Only the first reply to a delivery stamps its timing and raises replied; later duplicates
      // still count in the ledger.
      if (it != st_.timing_index.end() && !st_.timings[it->second].replied) {
        st_.timings[it->second].replied = f.received;
        ++st_.replied;
      }
      auto s = st_.stored.find(f.request_id);
      // Result fields are copied onto a request detail stored under the same ID, if one was stored
      // with StoreRequest.
      if (s != st_.stored.end() && payload) {
        s->second.status = Int(*payload, "status");
        s->second.duration_ms = Int(*payload, "duration_ms");
        s->second.error_code = Str(*payload, "error_code");
      }
    }
    st_.frames.push_back(f);
  }
  st_.cv.notify_all();
  if (reply) {
    log_("reply " + f.request_id + " received: " + f.type + " " + summary);
    auto b = batch_of_.find(f.request_id);
    if (b != batch_of_.end()) {
      // Frees one slot of the sending Batch and cancels its timer so Feed wakes at once; erasing
      // the entry keeps a duplicate reply from freeing a second slot.
      b->second->inflight--;
      b->second->wake.cancel();
      batch_of_.erase(b);
    }
  } else if (f.type == "pong") {
    log_("pong received");
  } else {
    log_("message received: " + (f.type.empty() ? std::string("(not a relay message)") : f.type));
  }
}

void RelayHub::OnRelayEnded(RelayConn& conn) {
  int id = conn.id();
  conns_.erase(id);  // `conn` lives on: whoever runs it holds it
  {
    std::lock_guard lk(st_.mu);
    // Falls once for each ended connection; WaitForRelayDisconnect waits for it to reach 0.
    st_.open--;
  }
  st_.cv.notify_all();
  log_("relay disconnected (connection " + std::to_string(id) + ")");
}

}  // namespace fl::sim
