// How a session's events look on the console: the announcement, the block
// of a received delivery, of its response and of a failed forward, and the
// pieces they are made of. Each block is rendered whole, so that it can be
// written with one write.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/headers.h"
#include "console/printer.h"
#include "forward/result.h"
#include "forward/target.h"
#include "session/events.h"
#include "wire/message.h"

namespace fl::session {

// The announcement of a started session.
console::Block RenderAnnouncement(bool color, const SessionStarted& s);
// The "Received Delivery Attempt" block, shown before forwarding.
console::Block RenderRequest(bool color, const Delivery& delivery, const SensitiveList& sensitive);
// The "Endpoint Response" block of a successful forward.
console::Block RenderResponse(bool color, const forward::ForwardResult& result,
                              const SensitiveList& sensitive);
// The "Forward Error" block of a failed forward.
console::Block RenderError(bool color, const Delivery& delivery,
                           const forward::ForwardResult& result);

// A header listing: title line, then "    name: value" sorted, masked.
void AppendHeaders(console::Block& b, std::string_view title, const HeaderMap& headers,
                   const SensitiveList& sensitive);
// A body listing: title line, then the preview line by line.
void AppendBody(console::Block& b, std::string_view title, std::string_view body);

// The first 8192 bytes, re-indented when they are valid JSON; the flag says
// whether the body was cut.
std::pair<std::string, bool> FormatBodyPreview(std::string_view body);
// The path ("/" when empty) and, when there is a query, "?" and its encoding.
std::string FormatPathWithQuery(std::string_view path, const HeaderMap& query);
// The standard reason phrase of an HTTP status, or "" when it has none.
std::string_view StatusText(int64_t code);

}  // namespace fl::session
