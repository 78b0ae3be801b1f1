#include "forward/url.h"

#include "base/text.h"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdio>

namespace fl::forward {
namespace {

enum class Mode { kPath, kHost, kUserPassword, kFragment };

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAsciiAlpha(c) || IsAsciiDigit(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        case Mode::kHost:
          return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      AppendPercentEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  if (mode == Mode::kHost) {
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '%') {
        // A malformed escape is PercentDecode's to report: nothing before it
        // failed.
        if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) break;
        // Escaped ASCII in a host name is refused, except the zone marker %25.
        if (HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
          return Error("invalid URL escape " + Quote(s.substr(i, 3)));
        }
        i += 2;
        continue;
      }
      if (c < 0x80 && ShouldEscape(c, mode)) {
        return Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
    }
  }
  return PercentDecode(s);
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAsciiAlpha(c) || IsAsciiDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Validates a host[:port] authority part; the raw text is what gets written.
Status CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  }
  auto unescaped = Unescape(host, Mode::kHost);
  if (!unescaped) return unescaped.error();
  return Status::Ok();
}

Status ParseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Status st = CheckHost(host); !st) return st;
  u.host = std::string(host);
  if (at == std::string_view::npos) return Status::Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  u.has_userinfo = true;
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return user.error();
  u.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    u.has_password = true;
    u.password = std::move(*pass);
  }
  return Status::Ok();
}

// Parses a URL without its fragment.
Result<Url> ParseNoFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  Url u;
  if (raw.empty()) return u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (IsAsciiAlpha(c)) continue;
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      for (char s : raw.substr(0, i)) {
        u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      }
      rest = raw.substr(i + 1);
    }
    break;
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status st = ParseAuthority(authority, u); !st) return st.error();
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  return u;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::String() const {
  std::string out = scheme + "://";
  if (has_userinfo) {
    out += Escape(username, Mode::kUserPassword);
    if (has_password) out += ":" + Escape(password, Mode::kUserPassword);
    out += "@";
  }
  out += host;
  if (path.empty() || path[0] != '/') out += '/';
  out += EscapePath(path);
  if (!raw_query.empty()) {
    // A raw query may hold blanks; written as they are they would end the
    // request target, so they go out as %20.
    out += '?';
    for (char c : raw_query) {
      if (c == ' ') {
        out += "%20";
      } else {
        out += c;
      }
    }
  }
  return out;
}

Result<Url> ParseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view without_fragment = text.substr(0, hash);
  auto u = ParseNoFragment(without_fragment);
  if (!u) return Error::Wrap("parse " + Quote(without_fragment) + ": ", u.error());
  if (hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Mode::kFragment);
    if (!frag) return Error::Wrap("parse " + Quote(text) + ": ", frag.error());
    u->fragment = std::move(*frag);
  }
  return u;
}

Url FallbackURL(std::string_view host, int64_t port) {
  Url u;
  u.scheme = "http";
  std::string p = std::to_string(port);
  if (host.find(':') != std::string_view::npos) {
    u.host = "[" + std::string(host) + "]:" + p;
  } else {
    u.host = std::string(host) + ":" + p;
  }
  return u;
}

std::optional<Url> ParseEndpointURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u) return std::nullopt;
  if (u->Hostname().empty()) return std::nullopt;
  if (u->scheme != "http" && u->scheme != "https") return std::nullopt;
  u->fragment.clear();
  return std::move(*u);
}

std::string EscapePath(std::string_view path) {
  return Escape(path, Mode::kPath);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const HeaderMap& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string StripPassword(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_begin = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_begin + colon + 1)) + "***" +
         std::string(url.substr(auth_begin + at));
}

}  // namespace fl::forward
