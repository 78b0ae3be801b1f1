// A session's deliveries as a HAR 1.2 log ("HTTP Archive"), the format that
// browsers' network panels and HTTP tools import: one entry per delivery,
// the request as it was forwarded and the endpoint's response, or the
// failure as the response's comment. Header values are masked as the page
// shows them; bodies that are not UTF-8 are given in base64.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/headers.h"

namespace fl::inspect::har {

// One delivery. The texts and maps are the caller's, which keeps them alive
// while the log is written: bodies are copied once, into the log.
struct Entry {
  std::chrono::system_clock::time_point received;  // when the forward started
  int64_t duration_ms = 0;                         // how long it took
  std::string_view method;
  std::string_view url;                        // the target the request went to
  const HeaderMap* request_headers = nullptr;  // as listed, unmasked
  const HeaderMap* query = nullptr;            // the query's parameters
  std::string_view request_body;
  std::string_view error;  // the failure's text; empty when the endpoint answered
  int64_t status = 0;
  const HeaderMap* response_headers = nullptr;  // unmasked
  std::string_view response_body;
  bool response_truncated = false;  // the endpoint sent more than the body kept
  bool bodies_dropped = false;      // neither body is kept any longer
};

// The whole log as one JSON document, entries in the order they were
// received; `version` is the program's, for the log's creator, and the
// values of the `sensitive` header names are masked.
std::string Encode(std::vector<Entry> entries, std::string_view version,
                   const std::vector<std::string>& sensitive);

}  // namespace fl::inspect::har
