#include "http/reference.h"

#include <boost/asio/ip/address_v6.hpp>
#include <string_view>

#include "base/text.h"

namespace fl::http {
namespace {

// The parts of a URI reference (RFC 3986, appendix B); an absent part is not
// the same as an empty one.
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool IsSchemeChar(unsigned char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Nothing when a ':' in the first segment does not end a scheme: such a text
// is neither an absolute URL nor a relative reference.
std::optional<Reference> SplitReference(std::string_view s) {
  Reference r;
  if (size_t end = s.find_first_of(":/?#"); end != std::string_view::npos && s[end] == ':') {
    std::string_view scheme = s.substr(0, end);
    if (scheme.empty() || !IsAsciiAlpha(scheme[0]) ||
        !std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return IsSchemeChar(c); })) {
      return std::nullopt;
    }
    r.scheme = scheme;
    s.remove_prefix(end + 1);
  }
  if (s.starts_with("//")) {
    const size_t end = std::min(s.find_first_of("/?#", 2), s.size());
    r.authority = s.substr(2, end - 2);
    s.remove_prefix(end);
  }
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    r.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    r.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  r.path = s;
  return r;
}

// RFC 3986, 5.2.4: "." and ".." segments applied and removed.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto drop_last_segment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {  // NOLINT(bugprone-branch-clone): one branch a step
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// RFC 3986, 5.2.3: a relative path put after the base path's last "/".
std::string MergePaths(const Reference& base, std::string_view path) {
  if (base.authority && base.path.empty()) return "/" + std::string(path);
  const size_t slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(base.path.substr(0, slash + 1)) + std::string(path);
}

// A host name holds no blank, delimiter or punctuation that no name can
// hold, neither as written nor escaped as %XX.
bool ValidHostName(std::string_view host) {
  auto allowed = [](unsigned char c) {
    return !IsControl(c) &&
           std::string_view(" /:#?!@{}[]\\$'\"^`*<>=;,+&()%").find(c) == std::string_view::npos;
  };
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%' && i + 2 < host.size() && IsHexDigit(host[i + 1]) && IsHexDigit(host[i + 2])) {
      c = static_cast<unsigned char>(HexValue(host[i + 1]) << 4 | HexValue(host[i + 2]));
      i += 2;
    } else if (c == '%') {
      return false;
    }
    if (!allowed(c)) return false;
  }
  return !host.empty();
}

// The text between the brackets of an IPv6 host: an address, perhaps with a
// zone ("%25eth0", the bare "%eth0" taken too).
bool ValidIpv6Literal(std::string_view literal) {
  const size_t percent = literal.find('%');
  if (percent != std::string_view::npos) {
    std::string_view zone = literal.substr(percent + 1);
    if (zone.starts_with("25")) zone.remove_prefix(2);
    if (zone.empty()) return false;
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(literal.substr(0, percent)), ec);
  return !ec;
}

// The authority as written with its port as a plain number (an empty port
// left out); nothing without a host or with a malformed one.
std::optional<std::string> WriteAuthority(std::string_view authority) {
  std::string out;
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    out = authority.substr(0, at + 1);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (!ValidIpv6Literal(host.substr(1, host.size() - 2))) return std::nullopt;
  } else {
    if (size_t colon = host.find(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!ValidHostName(host)) return std::nullopt;
  }
  out += host;
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return IsAsciiDigit(c); })) {
      return std::nullopt;
    }
    port.remove_prefix(std::min(port.find_first_not_of('0'), port.size() - 1));
    if (port.size() > 5 || std::stoi(std::string(port)) > 65535) return std::nullopt;
    out += ':';
    out += port;
  }
  return out;
}

// Blanks and non-ASCII bytes escaped; everything else, escapes included,
// as written.
void AppendEscapedBlanks(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c == ' ' || c >= 0x80) {
      AppendPercentEscape(out, c, /*lower_case=*/true);
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::optional<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto has_control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return IsControl(c); });
  };
  if (has_control(base) || has_control(ref)) return std::nullopt;
  const std::optional<Reference> b = SplitReference(base);
  const std::optional<Reference> r = SplitReference(ref);
  if (!b || !r || !b->scheme) return std::nullopt;

  // RFC 3986, 5.2.2, the strict form: a scheme in the reference makes it
  // absolute, even the base's own.
  std::string_view scheme = b->scheme.value_or("");
  std::optional<std::string_view> authority = b->authority;
  std::string path;
  std::optional<std::string_view> query = r->query;
  if (r->scheme || r->authority) {
    if (r->scheme) scheme = *r->scheme;
    authority = r->authority;
    path = RemoveDotSegments(r->path);
  } else if (r->path.empty()) {
    path = b->path;
    if (!query) query = b->query;
  } else if (r->path.starts_with('/')) {
    path = RemoveDotSegments(r->path);
  } else {
    path = RemoveDotSegments(MergePaths(*b, r->path));
  }

  std::string out = AsciiLower(scheme);
  if ((out != "http" && out != "https") || !authority) return std::nullopt;
  const std::optional<std::string> written = WriteAuthority(*authority);
  if (!written) return std::nullopt;
  out += "://";
  out += *written;
  if (path.empty()) out += '/';
  AppendEscapedBlanks(out, path);
  if (query && !query->empty()) {
    out += '?';
    AppendEscapedBlanks(out, *query);
  }
  if (r->fragment && !r->fragment->empty()) {
    out += '#';
    AppendEscapedBlanks(out, *r->fragment);
  }
  return out;
}

}  // namespace fl::http
