// A delivery as the inspector's page edited it before replaying it: what the
// page sends to POST /replay/edited. Masked header values come back as the
// page was shown them ("[REDACTED]"); the session puts the stored value
// back for those (edited_delivery.h), so the page never needs the secret.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"

namespace fl::inspect {

// Where the page sends an edited request.
inline constexpr std::string_view kEditReplayPath = "/replay/edited";

// The largest body an edited request may carry, decoded.
inline constexpr size_t kMaxEditedBody = size_t{1} << 20;

struct EditRequest {
  std::string request_id;  // the stored delivery it starts from
  std::string method;
  std::string target;  // path and query, as the page shows them ("/orders?page=2")
  HeaderMap headers;
  std::string body;  // bytes (from "body", or decoded from "body_base64")
};

// Reads {"request_id","method","target","headers":{...},"body" or
// "body_base64"}; an error names what is missing or malformed.
Result<EditRequest> DecodeEditRequest(std::string_view json);

}  // namespace fl::inspect
