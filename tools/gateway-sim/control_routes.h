// The /_sim/* control routes: tools and tests drive the simulator over HTTP
// with them (deliveries, faults, stored requests) and read what it recorded
// (replies, timings, reply accounting, API calls, state). Control calls are
// not recorded as API calls.
#pragma once

#include <boost/json.hpp>

#include "answers.h"
#include "base/error.h"
#include "relay_hub.h"
#include "state.h"

namespace fl::sim {

class ControlRoutes {
 public:
  // Times in answers are counted from `started`.
  ControlRoutes(State& st, Answers& answers, RelayHub& hub, SimClock::time_point started)
      : st_(st), answers_(answers), hub_(hub), started_(started) {}

  // Answers one control request; on the I/O thread.
  HttpResponse Handle(const HttpRequest& req);

 private:
  HttpResponse Deliveries(const HttpRequest& req, const boost::json::value& body);
  Status Fault(const boost::json::object& o);
  boost::json::value FrameJson(const Frame& f) const;
  boost::json::value Replies(bool all) const;
  boost::json::value Timings() const;
  boost::json::value Accounting() const;
  boost::json::value Calls() const;
  boost::json::value StateJson() const;

  State& st_;
  Answers& answers_;
  RelayHub& hub_;
  SimClock::time_point started_;
};

}  // namespace fl::sim
