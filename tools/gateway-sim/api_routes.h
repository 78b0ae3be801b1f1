// The gateway's JSON API: login, create session, heartbeat, close session and
// stored requests, with the API faults applied. Every call is recorded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <string>

#include "answers.h"
#include "sim_log.h"
#include "state.h"

namespace fl::sim {

class ApiRoutes {
 public:
  // `port` is the simulator's own port, for the relay and debug URLs.
  ApiRoutes(State& st, Answers& answers, const SimLog& log, int port)
      : st_(st), answers_(answers), log_(log), port_(port) {}

  // Answers one API request (GET /ping included); runs on the I/O thread and
  // may wait there for a stall fault.
  boost::asio::awaitable<HttpResponse> Handle(const HttpRequest& req);

 private:
  HttpResponse Login(const HttpRequest& req);
  HttpResponse CreateSession(const HttpRequest& req, const std::string& token);
  HttpResponse SessionCall(const HttpRequest& req, Route route, const std::string& sid);
  HttpResponse GetRequest(const HttpRequest& req, const std::string& id);
  // The login token of a valid bearer header, in *token.
  bool BearerValid(const HttpRequest& req, std::string* token);
  // The data of a create-session answer.
  boost::json::object SessionAnswer(const std::string& sid);

  State& st_;
  Answers& answers_;
  const SimLog& log_;
  int port_;
};

}  // namespace fl::sim
