// One browser connection to the inspector: HTTP/1.1 requests with
// keep-alive, each checked by the guard and answered with the page, its
// script or style sheet, a replay result, or turned into the event feed
// (server-sent events on a close-delimited answer) for the rest of its life.
// A request's head is checked as soon as it has arrived, before its body is
// read; a head that is ambiguous or refused ends the connection.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "inspect/feed.h"
#include "inspect/response.h"

namespace fl::inspect {

struct ServerState;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection accepted by the server that owns `server`, known there as `id`.
  Connection(boost::asio::ip::tcp::socket socket, std::weak_ptr<ServerState> server, uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request.
  void Start();
  // Closes the socket and leaves the server's lists; idempotent. Handlers
  // still queued find the connection closed and do nothing.
  void Close();
  // Whether it waits for a request whose head has not arrived whole (or
  // nothing of it yet). A browser sends a head at once, so closing such a
  // connection to make room costs a browser nothing it does not retry.
  bool Unfinished() const;
  // Queues one event frame when this connection is a feed.
  void Push(const Frame& frame);

 private:
  // kHead: waiting for a request or reading its head; kBody: reading the
  // body of a request that passed the checks; kBusy: answering.
  enum class State { kHead, kBody, kBusy, kFeed };
  using Request = http::request<http::string_body>;

  std::shared_ptr<ServerState> Live() const;  // the server, unless stopped or gone
  void WaitForRequest();
  void ReadHead();
  void OnHead(boost::system::error_code ec);
  bool LimitBody(ServerState& server);
  void OnBody(boost::system::error_code ec);
  void Handle(ServerState& server, const Request& req);
  void SendHar(ServerState& server);
  void Replay(ServerState& server, const Request& req);
  void OnReplayed(Result<std::string> result);
  // POST /replay/edited and POST /reveal (connection_edit.cc).
  void EditReplay(ServerState& server, const Request& req);
  void OnEditReplayed(int status, std::string json);
  void Reveal(ServerState& server, const Request& req);
  void Send(Response res);
  void OnSent(boost::system::error_code ec);
  void StartFeed(ServerState& server, const Request& req);
  void WatchFeed();
  void Flush();
  void OnFlushed(boost::system::error_code ec);

  boost::beast::tcp_stream stream_;
  std::weak_ptr<ServerState> server_;
  uint64_t id_;
  State state_ = State::kHead;
  bool closed_ = false;

  // Requests and answers.
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> response_;
  unsigned version_ = 11;   // of the request being answered
  bool keep_alive_ = true;  // of the request being answered
  bool awaiting_replay_ = false;

  // The feed.
  FeedQueue queue_;
  std::vector<Frame> writing_;  // frames of the write in flight
  bool write_in_flight_ = false;
  boost::asio::steady_timer cutoff_;  // closes a feed whose reload notice is not taken
  std::array<char, 256> sink_{};      // what a feed's browser sends (nothing, normally)
};

}  // namespace fl::inspect
