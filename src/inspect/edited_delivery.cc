/*
 * Builds the request to replay from a stored delivery and the page's edit. It checks the method,
 * target and headers, splits the target into a path and a form-decoded query map, and takes the
 * body as edited. When a sensitive header comes back holding the redaction marker, it gets the
 * value listed for that header instead, so the page never has to hold the secret. The first
 * invalid part ends the build with an error that names it.
 */
#include "inspect/edited_delivery.h"

#include "base/text.h"
#include "console/redact.h"
#include "http/header_rules.h"

namespace fl::inspect {

namespace {

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Any byte below 0x20 counts, tab included, and so does DEL.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One form-encoded query component: "+" is a blank, %XX a byte.
Result<std::string> FormDecode(std::string_view s) {
  std::string plus(s);
  // The plus signs become blanks before percent-decoding, so an escaped %2B still yields a literal
  // plus.
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return PercentDecode(plus);
}

// "a=1&b=x+y" as the query map a delivery carries.
Result<HeaderMap> ParseQuery(std::string_view query) {
  HeaderMap out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs are skipped, such as the middle of "a=1&&b=2" or what follows a trailing "&".
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = FormDecode(pair.substr(0, eq));
    // A key without "=" gets an empty value, and when a key repeats, its last value wins.
    auto value =
        FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return Error("a bad %-escape in the query");
    out[std::move(*key)] = std::move(*value);
  }
  return out;
}

// The value a header was listed with: the same name, else the same name in
// another letter case.
const std::string* ListedValue(const HeaderMap& listed, const std::string& name) {
  // An exact match comes first; otherwise the first case-insensitive match in the map's order is
  // used.
  if (auto it = listed.find(name); it != listed.end()) return &it->second;
  for (const auto& [n, v] : listed) {
    if (EqualsIgnoreAsciiCase(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace

Result<wire::RelayRequest> EditedDelivery(const wire::RelayRequest& stored, const HeaderMap& listed,
                                          const EditRequest& edit,
                                          const std::vector<std::string>& sensitive) {
  if (!http::IsToken(edit.method)) {
    return Error("invalid method " + Quote(edit.method) + ": a method is an HTTP token");
  }
  if (!edit.target.starts_with("/")) {
    return Error("invalid target " + Quote(edit.target) + ": it must start with \"/\"");
  }
  if (HasControl(edit.target)) {
    return Error("invalid target " + Quote(edit.target) + ": it holds a control character");
  }
  // Copying the stored delivery keeps every field that the edit does not replace.
  wire::RelayRequest out = stored;
  out.method = edit.method;
  const size_t question = edit.target.find('?');
  out.path = edit.target.substr(0, question);
  // The query is cleared first, so a target without "?" drops the stored query.
  out.query.clear();
  if (question != std::string::npos) {
    auto query = ParseQuery(std::string_view(edit.target).substr(question + 1));
    if (!query) return Error::Wrap("invalid target " + Quote(edit.target) + ": ", query.error());
    out.query = std::move(*query);
  }
  // Headers are rebuilt from the edit alone, so a header the page removed is not sent.
  out.headers.clear();
  for (const auto& [name, value] : edit.headers) {
    if (!http::IsToken(name)) {
      return Error("invalid header name " + Quote(name) + ": a header name is an HTTP token");
    }
    if (HasLineBreak(value)) {
      return Error("invalid value of header " + name + ": it holds a line break");
    }
    if (!http::ValidHeaderValue(value)) {
      return Error("invalid value of header " + name + ": it holds a control character");
    }
    // A header that holds the marker but is not sensitive is sent with the marker as its literal
    // value.
    if (value == console::kRedacted && console::IsSensitive(name, sensitive)) {
      const std::string* secret = ListedValue(listed, name);
      if (secret == nullptr) {
        return Error("header " + name + " has no stored value to send in place of " +
                     std::string(console::kRedacted));
      }
      out.headers[name] = *secret;
      continue;
    }
    out.headers[name] = value;
  }
  out.body = edit.body;
  return out;
}

}  // namespace fl::inspect
