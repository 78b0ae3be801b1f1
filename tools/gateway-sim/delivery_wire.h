// A delivery on the wire: the "relay.request" message the simulator sends,
// and deliveries given as JSON to the control routes.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "sim.h"

namespace fl::sim {

// A delivery from its JSON form (the keys of the payload plus "source");
// absent keys keep the Delivery defaults.
Delivery DeliveryFromJson(const boost::json::object& o);
// The compact "relay.request" payload of `d` under the ID `rid`, created at
// `created`.
std::string RequestPayload(const Delivery& d, const std::string& rid, const std::string& created);
// The whole "relay.request" message around a payload given as JSON text.
std::string RequestEnvelope(const std::string& rid, const std::string& session_id,
                            const std::string& payload);

}  // namespace fl::sim
