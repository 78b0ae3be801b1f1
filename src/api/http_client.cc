/*
 * Sends HTTP/1.1 requests through libcurl and chooses proxies from environment variables by Go's
 * rules. Do validates the request, takes the earlier of the client timeout and the caller's
 * deadline, picks a proxy and builds the header list. It then borrows a Slot from Impl's free list
 * under a mutex, configures the easy handle and drives it with multi perform and poll until it
 * finishes or is cancelled. OnHeader and OnBody fill a Transfer that curl holds by pointer. The
 * final status and any curl failure decide whether an error, or a response carrying read_error,
 * comes back.
 */
#include "api/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>

namespace fl::api {
namespace {

// curl_global_init must run once before any handle is made; a function-local
// static makes that thread-safe without a global.
void EnsureCurlInit() {
  static const bool inited = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)inited;
}

// Casts each byte to unsigned char before tolower so bytes above 0x7f never become negative
// arguments; every case-insensitive comparison here goes through this.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips spaces and tabs in front but also CR and LF at the back, so a raw header line "Name:
// v\r\n" becomes "Name: v"; a leading CR or LF is kept.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Quotes text for an error message, escaping what would not print.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL become \x plus two lowercase hex digits: 0x1b gives \x1b via
        // kHex[1] and kHex[11]; bytes 0x80 and above pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// strchr also matches the string's terminating NUL when c is 0, which is why IsToken rejects '\0'
// on its own.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// An empty string is not a token, so an empty method or header name fails validation.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c != '\0' && IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A header value may hold tabs but no other control byte: CR, LF or NUL
// would end the header line early and let the rest inject new headers.
bool IsValidHeaderValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// "POST" -> "Post", the way Go names the method in transport errors.
std::string MethodLabel(std::string_view method) {
  std::string out = Lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string SchemeOf(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  return Lower(url.substr(0, p));
}

// ---- proxy selection -------------------------------------------------------

struct IpAddr {
  // v4 marks an address in the IPv4-mapped range, whether it was written dotted or as
  // ::ffff:a.b.c.d; both spellings share the same 16 bytes.
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
};

std::optional<IpAddr> ParseIp(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IpAddr& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoop;
}

struct Cidr {
  IpAddr net;
  // An IPv4 /8 is stored as 104, because the first 96 bits are the fixed mapped prefix.
  int bits = 0;  // over the 16-byte form
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  // At most three digits keeps the number small; the range check below then bounds it to 32 or
  // 128.
  if (!ip || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4_text = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4_text ? 32 : 128)) return std::nullopt;
  Cidr c;
  c.net = *ip;
  c.net.v4 = v4_text;
  c.bits = v4_text ? bits + 96 : bits;
  return c;
}

bool CidrContains(const Cidr& c, const IpAddr& ip) {
  if (c.net.v4 != ip.v4) return false;
  for (int i = 0; i < 16; ++i) {
    int left = c.bits - i * 8;
    if (left <= 0) break;
    unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
    if ((c.net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; false otherwise.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    *host = std::string(s.substr(1, close - 1));
    *port = std::string(s.substr(close + 2));
    return port->find(':') == std::string::npos;
  }
  size_t colon = s.rfind(':');
  // An unbracketed string with more than one colon, such as a bare IPv6 address, does not split.
  // "[::1]:8080" yields host "::1" and port "8080".
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

// Whether the NO_PROXY list exempts host:port.
bool NoProxyMatches(std::string_view no_proxy, const std::string& host, const std::string& port,
                    const std::optional<IpAddr>& ip) {
  size_t pos = 0;
  // Walks comma-separated entries, each trimmed and lowercased. The loop runs while pos <= size so
  // the text after the last comma is read once; empty entries are skipped.
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A CIDR entry matches only a literal IP host; a host given by name never matches it.
    if (auto cidr = ParseCidr(entry)) {
      if (ip && CidrContains(*cidr, *ip)) return true;
      continue;
    }
    std::string phost, pport;
    // An entry with a port splits into host and port, and one with an empty host such as ":80" is
    // ignored. Anything that does not split is a bare host that matches every port.
    if (SplitHostPort(entry, &phost, &pport)) {
      if (phost.empty()) continue;
    } else {
      phost = entry;
      pport.clear();
    }
    if (auto pip = ParseIp(phost)) {
      if (ip && ip->bytes == pip->bytes && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "*.example.com" and ".example.com" match only subdomains, while "example.com" gets a leading
    // dot and also matches itself. Host "api.example.com" matches by the suffix ".example.com",
    // but "badexample.com" does not, because the dot is part of the suffix.
    if (phost.rfind("*.", 0) == 0) phost.erase(0, 1);
    bool match_host = false;
    if (phost.front() != '.') {
      match_host = true;
      phost.insert(0, ".");
    }
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (match_host && host == phost.substr(1))) && (pport.empty() || pport == port))
      return true;
  }
  return false;
}

// Upper case wins; a variable that is set but empty counts as unset, so HTTPS_PROXY="" falls
// through to https_proxy.
std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return *v;
  }
  return "";
}

// ---- transfer state --------------------------------------------------------

struct Transfer {
  // cap bounds the stored body in bytes. follow mirrors the redirect option so OnHeader can tell a
  // header block that curl will follow from the final one.
  size_t cap = 0;
  bool follow = true;
  HttpResponse response;
  bool headers_done = false;  // the final response's header block arrived
  // Set when the current block carries a Location header. Together with a 3xx status and follow,
  // it marks the block as a redirect.
  bool has_location = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // room is cap minus what is already stored, floored at zero. Example: cap 10, 8 stored, chunk of
  // 5: 2 bytes are appended and truncated is set. Returning less than len makes curl end with
  // CURLE_WRITE_ERROR, which Do treats as success.
  size_t room = t->cap - std::min(t->cap, t->response.body.size());
  if (len > room) {
    t->response.body.append(data, room);
    t->response.truncated = true;
    return 0;  // stops the transfer; the cut body is the result
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 1xx or a redirect) replaces the previous one.
    t->response.headers.clear();
    t->response.reason.clear();
    t->headers_done = false;
    t->has_location = false;
    std::string_view rest = Trim(line);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      int status = 0;
      size_t i = 0;
      // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found\r\n" gives 404
      // with reason "Not Found", and "HTTP/2 200" gives 200 with an empty reason.
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9')
        status = status * 10 + (rest[i++] - '0');
      t->response.status = status;
      if (i < rest.size()) t->response.reason = std::string(Trim(rest.substr(i)));
    }
    return len;
  }
  std::string_view trimmed = Trim(line);
  // The blank line ends a block. headers_done is set only for a status of 200 or more that is not
  // a redirect curl will follow. A failure after a 100 Continue or a redirect hop therefore still
  // counts as no response.
  if (trimmed.empty()) {
    int s = t->response.status;
    bool redirect =
        t->follow && t->has_location && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (s >= 200 && !redirect) t->headers_done = true;
    return len;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(Trim(trimmed.substr(0, colon)));
  // Names keep the case they arrived in; only the Location check folds it.
  if (Lower(name) == "location") t->has_location = true;
  t->response.headers.emplace_back(std::move(name), std::string(Trim(trimmed.substr(colon + 1))));
  return len;
}

// One reusable transfer context: a multi handle (which owns the connection
// cache, so idle connections survive between calls) with its easy handle.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Either init may return null; Acquire drops a half-made Slot, and the destructor frees
  // whichever handle exists.
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Host (without brackets) and port ("" when not given) of an absolute URL.
bool UrlHostPort(const std::string& url, std::string* host, std::string* port, std::string* err) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) {
    *err = "out of memory";
    return false;
  }
  // curl's parser checks the whole URL, and its error text becomes the message that Validate and
  // Do report.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    *err = curl_url_strerror(rc);
    return false;
  }
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    *host = part;
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK && part != nullptr) {
    *port = part;
    curl_free(part);
  }
  // curl reports an IPv6 host as "[::1]"; the brackets are stripped so ParseIp accepts it.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  return true;
}

}  // namespace

EnvLookup ProcessEnv() {
  // Each call reads getenv anew, so later changes to the environment are seen.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string HttpResponse::Header(std::string_view name) const {
  // A linear scan with both sides lowercased; the first match wins, and a header present with an
  // empty value looks the same as a missing one.
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

std::string ProxyForURL(std::string_view scheme, std::string_view host_in, std::string_view port_in,
                        const EnvLookup& env) {
  // An empty lookup falls back to the process environment by recursing once.
  if (!env) return ProxyForURL(scheme, host_in, port_in, ProcessEnv());
  std::string s = Lower(scheme);
  std::string proxy;
  // Schemes other than http and https never get a proxy.
  if (s == "https") {
    proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (s == "http") {
    proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";

  std::string host = Lower(Trim(host_in));
  std::string port(port_in);
  // The port defaults by scheme, so NO_PROXY entries that carry a port compare against 443 or 80
  // when the URL gave none.
  if (port.empty()) port = s == "https" ? "443" : "80";
  if (host == "localhost") return "";
  auto ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return "";
  if (NoProxyMatches(FirstSet(env, "NO_PROXY", "no_proxy"), host, port, ip)) return "";

  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

// free holds idle Slots, and mu guards only that list. Creating a Slot and all transfer work
// happen outside the lock. Both are mutable because Do is const.
struct HttpClient::Impl {
  HttpClientOptions options;
  mutable std::mutex mu;
  mutable std::vector<std::unique_ptr<Slot>> free;

  // Reuses the most recently released Slot and its connection cache; when none is idle, a new Slot
  // is made outside the lock, and a failed curl init yields null.
  std::unique_ptr<Slot> Acquire() const {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        auto s = std::move(free.back());
        free.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }
  void Release(std::unique_ptr<Slot> s) const {
    std::lock_guard lock(mu);
    free.push_back(std::move(s));
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  // Global curl init runs before any Slot can exist. An empty env is filled here, so Do always has
  // a lookup.
  EnsureCurlInit();
  if (!options.env) options.env = ProcessEnv();
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;

Status HttpClient::Validate(const HttpRequest& request) {
  if (!IsToken(request.method)) return Error("net/http: invalid method " + Quote(request.method));
  // Control bytes anywhere in the URL are rejected before parsing, which also keeps CR and LF out
  // of the request line.
  for (char c : request.url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Error("parse " + Quote(request.url) + ": net/url: invalid control character in URL");
    }
  }
  std::string scheme = SchemeOf(request.url);
  // Only http and https URLs are parsed here; other schemes pass, and Do rejects them by scheme.
  if (scheme == "http" || scheme == "https") {
    std::string host, port, err;
    if (!UrlHostPort(request.url, &host, &port, &err)) {
      return Error("parse " + Quote(request.url) + ": " + err);
    }
  }
  // Header names must be tokens, which excludes ':' and spaces, so a name cannot split the line
  // early.
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Error("net/http: invalid header field name " + Quote(name));
    // The value is never quoted: it may be a secret.
    if (!IsValidHeaderValue(value)) {
      return Error("net/http: invalid header field value for " + Quote(name));
    }
  }
  return Status::Ok();
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  const HttpClientOptions& opt = impl_->options;
  // Validation repeats here, so curl never receives an unchecked request.
  if (Status st = Validate(request); !st) return st.error();
  const std::string where = MethodLabel(request.method) + " " + Quote(request.url) + ": ";

  std::string scheme = SchemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    return Error(where + "unsupported protocol scheme " + Quote(scheme));
  }
  // An already cancelled context fails before any handle is taken.
  if (ctx.Cancelled()) return Error(where + "context canceled", ErrorKind::kCancelled);

  // The sooner of the client's limit and the caller's deadline.
  using std::chrono::milliseconds;
  std::optional<milliseconds> limit;
  bool limit_is_deadline = false;
  if (opt.timeout.count() > 0) limit = opt.timeout;
  if (ctx.deadline) {
    // The remaining time is rounded up, so 0.4 ms left becomes 1 ms rather than an instant
    // failure. Example: a timeout of 30000 ms with a deadline 5 s away gives a limit of 5000 ms
    // and limit_is_deadline true, which picks the timeout message later.
    auto left = std::chrono::ceil<milliseconds>(*ctx.deadline - Clock::now());
    if (left.count() <= 0) return Error(where + "context deadline exceeded", ErrorKind::kTimeout);
    if (!limit || left < *limit) {
      limit = left;
      limit_is_deadline = true;
    }
  }

  std::string proxy;
  if (opt.proxy_from_environment) {
    std::string host, port, err;
    // Parses again to get the host and the explicit port that ProxyForURL matches against
    // NO_PROXY.
    if (!UrlHostPort(request.url, &host, &port, &err)) return Error(where + err);
    proxy = ProxyForURL(scheme, host, port, opt.env);
  }

  // Headers as given; drop the ones curl would add by itself that a plain
  // client does not send.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // On success, append returns the list's head, which is a new node when the list was empty.
  // release and then reset move ownership to that head without freeing the old one, which stays
  // part of the same list.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  auto has = [&](std::string_view name) {
    std::string want = Lower(name);
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& kv) { return Lower(kv.first) == want; });
  };
  for (const auto& [name, value] : request.headers) {
    // curl sends an empty header only when it is written as "Name;", since "Name:" with nothing
    // after it tells curl to drop that header.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // A bare "Name:" removes a header curl would add on its own: its default Accept, an Expect
  // 100-continue on large bodies, and the form Content-Type for POST fields.
  if (!has("Accept")) add("Accept:");
  if (!has("Expect")) add("Expect:");
  if (!has("Content-Type")) add("Content-Type:");

  auto slot = impl_->Acquire();
  if (!slot) return Error(where + "cannot create HTTP handle");
  // Declared right after the Slot is taken, so every later return detaches the easy handle and
  // gives the Slot back. headers was declared earlier and is freed only after that.
  struct Return {
    const Impl* impl;
    std::unique_ptr<Slot>& slot;
    ~Return() {
      curl_multi_remove_handle(slot->multi, slot->easy);
      impl->Release(std::move(slot));
    }
  } give_back{impl_.get(), slot};

  CURL* e = slot->easy;
  // Reset clears every option from the Slot's previous request, including that call's Transfer and
  // error-buffer pointers, but keeps live connections; all options are then set afresh.
  curl_easy_reset(e);
  Transfer t;
  t.cap = opt.max_body;
  t.follow = opt.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // NOSIGNAL keeps curl from using signals for name-lookup timeouts, which matters when several
  // threads run transfers.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Limiting redirects to http and https stops a Location header from moving the client to another
  // scheme.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // A VERIFYHOST value of 2 requires the certificate to match the host name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opt.max_redirects);
  // An explicit proxy ("" = none) and no exception list: the decision above
  // is final and curl must not consult the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Keeps the proxy's CONNECT response headers away from OnHeader, so they never reach the
  // response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // With no limit no timeout is set, and only cancellation ends a stalled transfer.
  if (limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));

  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.body || request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(slot->multi, e) != CURLM_OK) {
    return Error(where + "cannot start transfer");
  }

  bool cancelled = false;
  CURLcode code = CURLE_OK;
  {
    // Cancellation wakes the poll at once instead of waiting for curl's
    // next progress tick.
    CURLM* multi = slot->multi;
    std::stop_callback wake(ctx.stop, [multi] { curl_multi_wakeup(multi); });
    // The loop ends when curl reports no running transfer, when the context is cancelled, or when
    // perform fails. Each poll waits up to 1000 ms, less if curl's own timers are due sooner.
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        return Error(where + curl_multi_strerror(mc));
      }
      if (running == 0) break;
      // Checked after perform, so a transfer that finishes in the same step is returned rather
      // than cancelled.
      if (ctx.Cancelled()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (!cancelled) {
      int queued = 0;
      // The multi handle carries only this easy handle; the messages are drained so none remain
      // for the Slot's next use.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
      }
    }
  }

  long status = 0;
  // Read even after a failure, so a response cut off mid-body still reports the status code
  // received.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) t.response.status = static_cast<int>(status);

  std::optional<Error> failure;
  if (cancelled) {
    failure = Error(where + "context canceled", ErrorKind::kCancelled);
  } else if (code == CURLE_WRITE_ERROR && t.response.truncated) {
    // The cap was reached: the cut body is the answer.
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    // A curl timeout is reported as the caller's deadline when that was the shorter bound,
    // otherwise as the client's limit, e.g. "Client.Timeout exceeded after 30000 ms".
    failure = limit_is_deadline ? Error(where + "context deadline exceeded", ErrorKind::kTimeout)
                                : Error(where + "Client.Timeout exceeded after " +
                                            std::to_string(limit ? limit->count() : 0) + " ms",
                                        ErrorKind::kTimeout);
  } else if (code != CURLE_OK) {
    // curl's detailed error buffer is preferred over the generic text for the code.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    failure = Error(where + detail);
  }

  if (failure) {
    // The failure becomes the call's result only if no final header block arrived. Otherwise it is
    // attached as read_error: a timeout mid-body yields status 200, the bytes read so far, and
    // read_error set.
    if (!t.headers_done) return *failure;
    t.response.read_error = std::move(failure);
  }
  return std::move(t.response);
}

}  // namespace fl::api
