// How a relayed delivery and its outcome are shown on the console. Each
// function renders one whole block and writes it with a single write, so the
// blocks of concurrent deliveries never tear each other's lines apart.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/headers.h"
#include "console/printer.h"
#include "forward/forwarder.h"
#include "relay/message.h"

namespace fl::cli {

using SensitiveList = std::vector<std::string>;

// The "Received Delivery Attempt" block, printed before forwarding.
void PrintRelayRequest(const console::Printer& out, const forward::Forwarder& fwd,
                       const SensitiveList& sensitive, const relay::RelayRequest& delivery);
// The "Endpoint Response" block of a successful forward.
void PrintRelayResponse(const console::Printer& out, const forward::ForwardResult& result,
                        const SensitiveList& sensitive);
// The "Forward Error" block of a failed forward.
void PrintRelayError(const console::Printer& out, const forward::Forwarder& fwd,
                     const forward::ForwardResult& result, const relay::RelayRequest& delivery);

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
// The headers as they are listed: names as received or configured.
HeaderMap BuildForwardedHeaders(const forward::Forwarder& fwd, const relay::RelayRequest& delivery);
// host, connection and content-length, in any letter case.
bool IsReservedHeader(std::string_view name);
// The standard reason phrase of an HTTP status, or "" when it has none.
std::string_view StatusText(int64_t code);

}  // namespace fl::cli
