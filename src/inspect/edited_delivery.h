// The delivery that an edited replay sends: the stored one with the page's
// edits applied, checked as a forward would need them. It is sent by the
// session's forwarder locally, like any replay, never over the relay.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/headers.h"
#include "inspect/edit_request.h"
#include "wire/message.h"

namespace fl::inspect {

// The stored delivery `stored` with method, target (path and query), headers
// and body replaced by the edit's. A header whose name is sensitive and whose
// value is still "[REDACTED]" gets the value it was listed with (`listed`,
// the delivery's headers as the page was shown them, unmasked). Fails, with
// a message for the page, on a method that is not a token, a header name
// that is not a token, a header value holding a line break or another
// control character, a target that does not start with "/" or holds a
// control character or a bad escape, or a masked value with nothing stored
// to stand for.
Result<wire::RelayRequest> EditedDelivery(const wire::RelayRequest& stored, const HeaderMap& listed,
                                          const EditRequest& edit,
                                          const std::vector<std::string>& sensitive);

}  // namespace fl::inspect
