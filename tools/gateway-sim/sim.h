// A local stand-in for the FernLoop CLI Gateway: the JSON API, the relay
// WebSocket, recorded traffic and faults on demand. All sockets are served on
// one internal I/O thread; every public member is safe to call from any other
// thread (tests call it while the I/O thread serves).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/headers.h"

namespace fl::sim {

using SimClock = std::chrono::steady_clock;

// What a login with one credential answers besides the fresh login token.
struct Credential {
  std::string default_project_id = "proj_demo";
  std::string app_id = "app_demo";
  std::string key_id = "key_demo_0001";
  std::string scope_type = "project";
};

// One delivery to relay; the payload of "relay.request".
struct Delivery {
  std::string request_id;    // empty: a fresh "r_..." identifier
  std::string endpoint_url;  // left out of the payload when empty
  std::string method = "POST";
  std::string path = "/webhook";
  HeaderMap query;  // left out of the payload when empty
  HeaderMap headers;
  std::string body;
  int64_t timeout_ms = 0;
  std::string created_at;          // empty: the current UTC time
  std::string source = "webhook";  // kept for GET /api/cli/requests/{id}
};

// A stored request as GET /api/cli/requests/{id} returns it.
struct RequestDetail {
  std::string request_id;
  std::string session_id;
  std::string method;
  std::string path;
  HeaderMap headers;
  std::string body;
  int64_t status = 0;
  int64_t duration_ms = 0;
  std::string error_code;
  std::string source;
  std::string created_at;
};

// One data message the program sent over the relay, exactly as received.
struct Frame {
  bool binary = false;
  std::string data;  // the message bytes, unmodified
  SimClock::time_point received;
  int connection = 0;      // 1-based number of the relay connection it came on
  std::string type;        // envelope "type", empty when not decodable
  std::string request_id;  // envelope request_id, else payload request_id
};

// One API call, as received.
struct ApiCall {
  std::string method;
  std::string target;  // path and query as on the request line
  HeaderMap headers;   // names as sent
  std::string body;
  SimClock::time_point received;
};

// One relay handshake attempt.
struct Handshake {
  std::string target;
  HeaderMap headers;
  int status = 0;  // 101 when accepted, else the HTTP status answered
  SimClock::time_point received;
};

// Send and reply times of one relayed delivery, for latency measurements.
struct DeliveryTiming {
  std::string request_id;
  SimClock::time_point sent;
  std::optional<SimClock::time_point> replied;
};

// One WebSocket ping frame received from the program.
struct PingFrame {
  SimClock::time_point received;
  int connection = 0;          // 1-based number of the relay connection it came on
  std::string payload;         // its application data; a pong echoes it
  size_t messages_before = 0;  // data messages recorded from that connection before it
  bool answered = false;       // whether a pong was queued for it
};

// How the relayed deliveries were answered, by request ID. A delivery counts
// as relayed once its frame has been handed to a relay socket; a reply is a
// received "relay.response" or "relay.error" with that request ID, over any
// relay connection.
struct ReplyAccounting {
  size_t relayed = 0;             // request IDs with at least one delivery written
  size_t answered = 0;            // relayed IDs with at least one reply
  size_t missing = 0;             // relayed IDs without any reply
  size_t duplicated = 0;          // relayed IDs with more replies than deliveries written
  size_t duplicate_replies = 0;   // replies beyond one per written delivery, in all
  size_t not_sent = 0;            // IDs never written: no relay open, or it ended first
  size_t pending = 0;             // IDs queued on a relay and not yet written
  size_t unexpected_replies = 0;  // replies whose request ID was never relayed
  // The IDs behind missing, duplicated and not_sent, in order of injection.
  std::vector<std::string> missing_ids;
  std::vector<std::string> duplicated_ids;
  std::vector<std::string> not_sent_ids;
};

// A session created through the API.
struct SessionInfo {
  std::string session_id;
  std::string login_token;
  std::string create_body;  // the JSON body of the create call
  int heartbeats = 0;
  bool closed = false;
};

// API routes a fault can be limited to.
enum class Route { kAll, kLogin, kCreateSession, kHeartbeat, kCloseSession, kGetRequest };

struct Options {
  // Receives one line per thing the simulator does, secrets masked. Called on
  // the I/O thread; empty: silent.
  std::function<void(std::string_view)> log;
};

class GatewaySim {
 public:
  explicit GatewaySim(Options options = {});
  ~GatewaySim();  // stops
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // Listens on "127.0.0.1:<port>" or a bare port ("0": any free port) and
  // starts the I/O thread. Returns the bound port. Only 127.0.0.1 is accepted.
  Result<int> Start(std::string_view listen = "127.0.0.1:0");
  // Closes every socket and joins the I/O thread. Idempotent.
  void Stop();
  int port() const;
  // "http://127.0.0.1:<port>": the program's endpoint.
  std::string BaseUrl() const;

  // Credentials accepted by POST /api/cli/auth/login.
  void AddDebugToken(std::string token, Credential credential = {});
  void AddApiKey(std::string key, Credential credential = {});
  // Overrides the fields of the next create-session answers. nullopt
  // debug_url: "http://<addr>/debug/<id>".
  void SetSessionAnswer(std::optional<std::string> debug_url, std::string expires_at = {});
  // The host name that the next create-session answers give in the relay
  // URL, with the simulator's port, as a gateway behind a public name does
  // (only a proxy told where that name is can reach it). Empty: 127.0.0.1.
  void AdvertiseRelayHost(std::string host);

  // Sends a "relay.request" over the relay connection of `session` ("current":
  // the most recent live relay connection). Returns the request id. Without
  // such a connection it fails, and the id is counted as not sent.
  Result<std::string> InjectDelivery(const Delivery& delivery,
                                     std::string_view session = "current");
  // Same with the payload given as JSON text (sent as given, compacted); a
  // missing request_id is added to an object payload.
  Result<std::string> InjectDeliveryJson(std::string_view payload_json,
                                         std::string_view session = "current");
  // Stores a request for GET /api/cli/requests/{id}.
  void StoreRequest(RequestDetail detail);

  // Every data message received over the relay, in arrival order.
  std::vector<Frame> Frames() const;
  // The received "relay.response" and "relay.error" messages.
  std::vector<Frame> Replies() const;
  // Waits until at least `count` replies have arrived or `timeout` passed;
  // returns the replies received so far either way.
  std::vector<Frame> WaitForReplies(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until at least `count` data messages have arrived; returns them.
  std::vector<Frame> WaitForFrames(size_t count, std::chrono::milliseconds timeout) const;
  // WebSocket ping frames received from the program (their arrival times).
  std::vector<SimClock::time_point> PingsReceived() const;
  // The same pings with their payloads. Each pong echoes the ping's payload
  // and is queued only after every earlier frame of that connection has been
  // processed, so a pong acknowledges everything sent before its ping.
  std::vector<PingFrame> Pings() const;
  // The close code the program sent on each relay connection that it closed
  // (1-based connection number, code; 1005 for a close frame without code).
  std::vector<std::pair<int, int>> ClosesReceived() const;
  std::vector<DeliveryTiming> Timings() const;
  // How many of those deliveries have their reply; cheap to poll.
  size_t RepliedCount() const;
  // Replies counted per relayed request ID: lost and duplicated replies.
  ReplyAccounting Accounting() const;

  std::vector<ApiCall> ApiCalls() const;
  // Waits until an API call with this method and path (query ignored) has
  // been recorded `count` times in total.
  bool WaitForApiCall(std::string_view method, std::string_view path,
                      std::chrono::milliseconds timeout, size_t count = 1) const;
  std::vector<Handshake> Handshakes() const;
  std::vector<SessionInfo> Sessions() const;

  // Waits until `count` relay connections have been accepted in total.
  bool WaitForRelayConnection(int count, std::chrono::milliseconds timeout) const;
  int RelayConnectionsAccepted() const;
  int RelayConnectionsOpen() const;
  // Waits until no relay connection is open.
  bool WaitForRelayDisconnect(std::chrono::milliseconds timeout) const;

  // Faults. The next `count` API calls on `route` answer this envelope code
  // and message (code 4002 mimics an expired login token).
  void FailNextApiCalls(Route route, int64_t code, std::string message, int count = 1);
  // Every API answer on `route` waits `delay` first (0: no stall).
  void StallApi(std::chrono::milliseconds delay, Route route = Route::kAll);
  // Login tokens issued so far become invalid (4002 on bearer calls, 401 on
  // relay handshakes).
  void ExpireLoginTokens();
  // The next `count` relay handshakes are answered with this HTTP status.
  void RefuseHandshakes(int count, int status = 503);
  // Every relay handshake is answered `delay` after it was received and
  // recorded (0: at once), whether it is accepted or refused.
  void StallHandshakes(std::chrono::milliseconds delay);
  // Whether WebSocket pings are answered with pongs (true at start).
  void AnswerPings(bool answer);
  // The next `count` pongs that would be sent are not (each a lost pong).
  void DropPongs(int count);
  // When on, a pong waits half a second and of the pings that arrive
  // meanwhile only the latest is answered, as a WebSocket peer may do.
  void AnswerLatestPingOnly(bool on);
  // When on, pongs carry no payload, as from a peer that does not echo the
  // ping's.
  void EmptyPongs(bool on);
  // Whether the program's close frames are answered (true at start); false
  // leaves the program waiting for the closing handshake.
  void AnswerCloses(bool answer);
  // Sends an application "ping" message ({"type":"ping"}) on the current
  // relay connection.
  Status SendAppPing();
  // Sends one raw data message on the current relay connection.
  Status SendRaw(std::string data, bool binary = false);
  // Closes every open relay connection with a close frame.
  Status CloseRelay(int code = 1000, std::string reason = {});
  // Drops every open relay connection without a close frame (reset: TCP RST).
  Status DropRelay(bool reset = false);

  // Forgets recorded traffic (reply accounting included) and clears faults;
  // credentials, sessions and login tokens stay.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "fld_d…": a short prefix of a secret for printing.
std::string MaskSecret(std::string_view secret);

}  // namespace fl::sim
