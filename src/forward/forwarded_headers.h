// The headers a delivery is forwarded with, in the two forms the program
// has: the set a forward sends, and the set the console lists as
// "Forwarded Headers". They are kept side by side because they differ on
// purpose, and a change to one must be weighed against the other:
//   - the list keeps names as received or configured; the request carries
//     canonical names;
//   - names that differ only in letter case stay separate entries in the
//     list; the request merges them into one header, the program's or the
//     configured value winning;
//   - the list leaves out what the HTTP client writes itself (Host,
//     Content-Length, its default User-Agent).
#pragma once

#include <string_view>

#include "base/headers.h"
#include "forward/target.h"
#include "wire/message.h"

namespace fl::forward {

// Delivery headers that are never forwarded nor listed: host, connection and
// content-length, in any letter case.
bool IsReservedHeader(std::string_view name);

// The headers a forward sends, under canonical names: the delivery's own
// (reserved ones left out), then the three program headers, then the extra
// headers, each replacing whatever it meets in any letter case.
HeaderMap SentHeaders(const Options& options, const wire::RelayRequest& delivery);

// The headers listed for a delivery, names as received or configured: the
// delivery's own (reserved ones left out), then the three program headers,
// then the extra headers, each replacing an identical name only.
HeaderMap ListedHeaders(const Options& options, const wire::RelayRequest& delivery);

}  // namespace fl::forward
