// The stream seam over Schannel (SSPI): the handshake and the records run by
// hand over the socket, the server's certificate checked afterwards by the
// CryptoAPI chain engine (so that a CA file can be trusted beside the
// system's roots and each refusal gets the same words as elsewhere), and the
// check of a CA file.
#include "http/tls_stream.h"

// Asio (through the header above) brings in winsock2.h before windows.h.
#include <windows.h>
// SCH_CREDENTIALS is declared only with this.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sys/stat.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <exception>
#include <string_view>

#include "platform/windows_text.h"

namespace fl::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using platform::Narrow;
using platform::Widen;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What the client asks of every context: a stream of records whose buffers
// Schannel allocates, and no client certificate looked up on its own.
constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_USE_SUPPLIED_CREDS;

// The SSL policy's check that tolerates a root the chain engine does not
// trust (one of the CA file's, checked beforehand).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

struct LocalMemoryFree {
  void operator()(void* p) const { LocalFree(p); }
};

// The system's words for an SSPI or CryptoAPI status, with its number (the
// words alone are vague: "The token supplied to the function is invalid").
std::string StatusText(long status) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalMemoryFree> owned(text);
  std::wstring words(text != nullptr ? text : L"", text != nullptr ? n : 0);
  while (!words.empty() && (std::iswspace(words.back()) || words.back() == L'.')) words.pop_back();
  char number[16];
  std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(status));
  if (words.empty()) return std::string("error ") + number;
  return Narrow(words) + " (" + number + ")";
}

struct StoreClose {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;
struct ContextBufferFree {
  void operator()(void* p) const { FreeContextBuffer(p); }
};
using ContextBuffer = std::unique_ptr<void, ContextBufferFree>;

// Reads the whole file at `path` (UTF-8). Errors: "open <path>: <reason>",
// "<path> is a directory".
Result<std::string> ReadWholeFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  struct _stat64 st {};
  if (_wstat64(wide.c_str(), &st) != 0) return Error("open " + path + ": " + std::strerror(errno));
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) return Error(path + " is a directory");
  std::unique_ptr<FILE, int (*)(FILE*)> f(_wfopen(wide.c_str(), L"rb"), &std::fclose);
  if (!f) return Error("open " + path + ": " + std::strerror(errno));
  std::string data;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) data.append(chunk, n);
  if (std::ferror(f.get()) != 0) return Error("read " + path + ": " + std::strerror(errno));
  return data;
}

// An in-memory store of the PEM certificates in the file at `path`. Errors
// as CheckCaFile's.
Result<Store> LoadPemStore(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return text.error();
  Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return Error("certificate store: " + StatusText(static_cast<long>(GetLastError())));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (size_t at = text->find(kBegin); at != std::string::npos; at = text->find(kBegin, at)) {
    const size_t end = text->find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string_view block(text->data() + at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                              nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) return Error("no PEM certificate in " + path);
  return store;
}

// A credentials handle of the Schannel package.
class Credentials {
 public:
  Credentials() { SecInvalidateHandle(&handle_); }
  ~Credentials() {
    if (SecIsValidHandle(&handle_)) FreeCredentialsHandle(&handle_);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Acquires the client's credentials; the certificate is left to the caller.
  SECURITY_STATUS Acquire() {
    constexpr DWORD kFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry{};
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = kFlags;
    SECURITY_STATUS s =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &current, nullptr, nullptr, &handle_, &expiry);
    if (s == SEC_E_OK) return s;
    // Systems older than Windows 10 1809 know only the older structure.
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.dwFlags = kFlags;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                     SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                     &handle_, &expiry);
  }
  CredHandle* get() { return &handle_; }

 private:
  CredHandle handle_;
};

// A security context (one TLS session).
class Context {
 public:
  Context() { SecInvalidateHandle(&handle_); }
  ~Context() {
    if (valid_) DeleteSecurityContext(&handle_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  CtxtHandle* get() { return &handle_; }
  bool valid() const { return valid_; }
  // Called once InitializeSecurityContext has made the context.
  void set_valid() { valid_ = true; }

 private:
  CtxtHandle handle_;
  bool valid_ = false;
};

}  // namespace

Status CheckCaFile(const std::string& path) {
  auto store = LoadPemStore(path);
  if (!store) return store.error();
  return Status::Ok();
}

struct TlsConfig::Native {
  Credentials credentials;
  Store extra_roots;  // the CA file's certificates; null without one
};

TlsConfig::TlsConfig(TlsOptions options, std::unique_ptr<Native> native)
    : options_(std::move(options)), native_(std::move(native)) {}

TlsConfig::~TlsConfig() = default;

Result<std::shared_ptr<TlsConfig>> TlsConfig::Make(const TlsOptions& options) {
  auto native = std::make_unique<Native>();
  if (!options.ca_file.empty()) {
    auto store = LoadPemStore(options.ca_file);
    if (!store) return Error("load CA file " + options.ca_file + ": " + store.error().message());
    native->extra_roots = std::move(*store);
  }
  if (const SECURITY_STATUS s = native->credentials.Acquire(); s != SEC_E_OK) {
    return Error("TLS credentials: " + StatusText(s));
  }
  return std::shared_ptr<TlsConfig>(new TlsConfig(options, std::move(native)));
}

struct Stream::Tls {
  std::shared_ptr<TlsConfig> config;  // kept for the stream's lifetime
  Context context;
  std::wstring target;  // the server's name (SNI); empty for an address
  SecPkgContext_StreamSizes sizes{};
  std::string in;     // bytes received and not yet taken by Schannel
  std::string plain;  // decrypted bytes not yet read
  size_t plain_at = 0;
  std::string verify_host;   // the name the certificate must carry; empty: no checks
  bool open = false;         // the handshake (and the check) succeeded
  bool peer_closed = false;  // the server's close_notify came
  bool writing = false;      // a record is on its way; no close_notify may cut it

  wchar_t* target_name() { return target.empty() ? nullptr : target.data(); }
};

namespace {

// The common name of a certificate's subject, for the mismatch text.
std::string CommonName(PCCERT_CONTEXT cert) {
  wchar_t name[256] = {};
  CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name, 256);
  return Narrow(name);
}

const CERT_EXTENSION* AltNames(PCCERT_CONTEXT cert) {
  return CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                           cert->pCertInfo->rgExtension);
}

// Whether the certificate lists `address` among its IP addresses (the SSL
// policy matches names only).
bool NamesAddress(PCCERT_CONTEXT cert, const asio::ip::address& address) {
  const CERT_EXTENSION* ext = AltNames(cert);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
    return false;
  }
  std::unique_ptr<CERT_ALT_NAME_INFO, LocalMemoryFree> owned(info);
  std::string want;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    want.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    want.assign(b.begin(), b.end());
  }
  for (DWORD i = 0; i < info->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
    if (e.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) continue;
    if (std::string_view(reinterpret_cast<const char*>(e.IPAddress.pbData), e.IPAddress.cbData) ==
        want) {
      return true;
    }
  }
  return false;
}

std::optional<TlsFailure> HostMismatch(PCCERT_CONTEXT cert, const std::string& host) {
  if (AltNames(cert) != nullptr) {
    return TlsFailure{
        TlsFailure::Kind::kHostName,
        "no alternative certificate subject name matches target host name '" + host + "'"};
  }
  return TlsFailure{TlsFailure::Kind::kHostName, "certificate subject name '" + CommonName(cert) +
                                                     "' does not match target host name '" + host +
                                                     "'"};
}

// Why the chain engine refused a chain, in the words OpenSSL uses for the
// same faults (the order follows OpenSSL's too: the issuer first).
std::optional<std::string> ChainProblem(DWORD errors, const CERT_SIMPLE_CHAIN& chain) {
  if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    return chain.cElement == 1 ? "self-signed certificate"
                               : "self-signed certificate in certificate chain";
  }
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    for (DWORD i = 0; i < chain.cElement; ++i) {
      const CERT_CHAIN_ELEMENT* e = chain.rgpElement[i];
      if (!(e->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID)) continue;
      if (CertVerifyTimeValidity(nullptr, e->pCertContext->pCertInfo) < 0) {
        return "certificate is not yet valid";
      }
      return "certificate has expired";
    }
    return "certificate has expired";
  }
  if (errors & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
  // Revocation is not asked for; its status may still be unknown.
  constexpr DWORD kIgnored =
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  if (errors & ~kIgnored) return "certificate verify failed";
  return std::nullopt;
}

// Checks the server's certificate: its chain up to a root of the system's or
// of the CA file, then its name.
std::optional<TlsFailure> CheckPeer(Stream::Tls& tls, const Cert& leaf, const std::string& host) {
  using Kind = TlsFailure::Kind;
  HCERTSTORE extra_roots = tls.config->native().extra_roots.get();

  // The chain may use the certificates the server sent and the CA file's.
  Store more(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (more) {
    if (leaf->hCertStore != nullptr) CertAddStoreToCollection(more.get(), leaf->hCertStore, 0, 0);
    if (extra_roots != nullptr) CertAddStoreToCollection(more.get(), extra_roots, 0, 0);
  }
  char* usages[] = {const_cast<char*>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, more.get(), &para, 0, nullptr,
                               &raw_chain)) {
    return TlsFailure{Kind::kChain, StatusText(static_cast<long>(GetLastError()))};
  }
  const Chain chain(raw_chain);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    return TlsFailure{Kind::kChain, "unable to get local issuer certificate"};
  }
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];

  // A chain that ends in one of the CA file's roots is trusted as one that
  // ends in the system's.
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  bool extra_root = false;
  const CERT_CHAIN_ELEMENT& top = *simple.rgpElement[simple.cElement - 1];
  if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) && extra_roots != nullptr &&
      (top.TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED)) {
    const Cert known(CertFindCertificateInStore(extra_roots, X509_ASN_ENCODING, 0,
                                                CERT_FIND_EXISTING, top.pCertContext, nullptr));
    if (known) {
      errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
      extra_root = true;
    }
  }
  if (auto problem = ChainProblem(errors, simple)) return TlsFailure{Kind::kChain, *problem};

  error_code addr_ec;
  const asio::ip::address address = asio::ip::make_address(host, addr_ec);
  const bool is_ip = !addr_ec;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = extra_root ? kIgnoreUnknownCa : 0;
  ssl.pwszServerName = tls.target_name();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = extra_root ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return TlsFailure{Kind::kChain, StatusText(static_cast<long>(GetLastError()))};
  }
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    return HostMismatch(leaf.get(), host);
  }
  if (status.dwError != 0) {
    return TlsFailure{Kind::kChain, StatusText(static_cast<long>(status.dwError))};
  }
  if (is_ip && !NamesAddress(leaf.get(), address)) return HostMismatch(leaf.get(), host);
  return std::nullopt;
}

// The outcome of a run of the handshake: the socket's error, else
// Schannel's status.
struct Step {
  error_code ec;
  SECURITY_STATUS status = SEC_E_OK;
  std::optional<TlsFailure> refused;  // the server's certificate, refused by CheckPeer
};

// Appends what the socket has to `in`.
asio::awaitable<error_code> ReadMore(tcp::socket& socket, std::string& in) {
  const size_t had = in.size();
  in.resize(had + 16 * 1024 + 512);
  auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(in.data() + had, in.size() - had), kAwait);
  in.resize(had + n);
  co_return ec;
}

// The alert that tells the server why its certificate was refused.
DWORD AlertFor(const TlsFailure& failure) {
  if (failure.kind == TlsFailure::Kind::kChain) {
    if (failure.reason == "certificate has expired") return TLS1_ALERT_CERTIFICATE_EXPIRED;
    if (failure.reason.find("issuer") != std::string::npos ||
        failure.reason.find("self-signed") != std::string::npos) {
      return TLS1_ALERT_UNKNOWN_CA;
    }
  }
  return TLS1_ALERT_BAD_CERTIFICATE;
}

// Ends the handshake with a fatal alert, as far as Schannel makes one.
asio::awaitable<void> SendAlert(tcp::socket& socket, Stream::Tls& tls, DWORD alert) {
  SCHANNEL_ALERT_TOKEN token{SCHANNEL_ALERT, TLS1_ALERT_FATAL, alert};
  SecBuffer control{sizeof token, SECBUFFER_TOKEN, &token};
  SecBufferDesc control_desc{SECBUFFER_VERSION, 1, &control};
  if (ApplyControlToken(tls.context.get(), &control_desc) != SEC_E_OK) co_return;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  TimeStamp expiry{};
  InitializeSecurityContextW(tls.config->native().credentials.get(), tls.context.get(),
                             tls.target_name(), kRequest, 0, 0, nullptr, 0, nullptr, &out_desc,
                             &attributes, &expiry);
  const ContextBuffer owned(out.pvBuffer);
  if (out.cbBuffer > 0 && out.pvBuffer != nullptr) {
    co_await asio::async_write(socket, asio::buffer(out.pvBuffer, out.cbBuffer), kAwait);
  }
}

// Runs InitializeSecurityContext until the context is complete: the first
// handshake when the context is new, else a renegotiation whose first bytes
// are in tls.in. With `verify_host`, the server's certificate is checked as
// soon as it is there, before the client's last handshake message goes out:
// a refused one ends the handshake for the server too, with an alert.
asio::awaitable<Step> Negotiate(tcp::socket& socket, Stream::Tls& tls,
                                const std::string* verify_host = nullptr) {
  Credentials& credentials = tls.config->native().credentials;
  bool need_input = tls.context.valid() && tls.in.empty();
  int retries = 0;
  for (;;) {
    if (need_input) {
      if (error_code ec = co_await ReadMore(socket, tls.in)) co_return Step{ec};
      need_input = false;
    }
    const bool first = !tls.context.valid();
    SecBuffer in_buffers[2] = {
        {static_cast<ULONG>(tls.in.size()), SECBUFFER_TOKEN, tls.in.data()},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
    SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buffer};
    ULONG attributes = 0;
    TimeStamp expiry{};
    const SECURITY_STATUS s = InitializeSecurityContextW(
        credentials.get(), first ? nullptr : tls.context.get(), tls.target_name(), kRequest, 0, 0,
        first ? nullptr : &in_desc, 0, first ? tls.context.get() : nullptr, &out_desc, &attributes,
        &expiry);
    ContextBuffer token(out_buffer.pvBuffer);
    if (s == SEC_E_INCOMPLETE_MESSAGE) {
      need_input = true;
      continue;
    }
    if (first && !FAILED(s)) tls.context.set_valid();
    if (verify_host != nullptr && (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)) {
      PCCERT_CONTEXT raw = nullptr;
      const SECURITY_STATUS q =
          QueryContextAttributesW(tls.context.get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
      const Cert leaf(q == SEC_E_OK ? raw : nullptr);
      std::optional<TlsFailure> refused;
      if (leaf) {
        refused = CheckPeer(tls, leaf, *verify_host);
        verify_host = nullptr;
      } else if (s == SEC_E_OK) {
        refused = TlsFailure{TlsFailure::Kind::kChain, "no certificate from the server"};
      }
      if (refused) {
        co_await SendAlert(socket, tls, AlertFor(*refused));
        co_return Step{{}, SEC_E_OK, std::move(refused)};
      }
    }
    // Sent even on failure: it may be the alert that tells the server why.
    if (out_buffer.cbBuffer > 0 && out_buffer.pvBuffer != nullptr) {
      auto [ec, n] = co_await asio::async_write(
          socket, asio::buffer(out_buffer.pvBuffer, out_buffer.cbBuffer), kAwait);
      if (ec) co_return Step{ec};
    }
    if (s == SEC_I_INCOMPLETE_CREDENTIALS && ++retries < 3) continue;  // goes on without one
    if (!first) {
      if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0) {
        tls.in.erase(0, tls.in.size() - in_buffers[1].cbBuffer);
      } else {
        tls.in.clear();
      }
    }
    if (s == SEC_E_OK) co_return Step{};
    if (s != SEC_I_CONTINUE_NEEDED) co_return Step{{}, s};
    need_input = tls.in.empty();
  }
}

// Reads and decrypts until there is plaintext for `buffer`, or the end.
asio::awaitable<std::pair<error_code, size_t>> ReadTls(tcp::socket& socket, Stream::Tls& tls,
                                                       asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return std::pair{error_code{}, size_t{0}};
  for (;;) {
    if (tls.plain_at < tls.plain.size()) {
      const size_t n = std::min(buffer.size(), tls.plain.size() - tls.plain_at);
      std::memcpy(buffer.data(), tls.plain.data() + tls.plain_at, n);
      tls.plain_at += n;
      if (tls.plain_at == tls.plain.size()) {
        tls.plain.clear();
        tls.plain_at = 0;
      }
      co_return std::pair{error_code{}, n};
    }
    if (tls.peer_closed) co_return std::pair{error_code(asio::error::eof), size_t{0}};
    if (!tls.in.empty()) {
      SecBuffer buffers[4] = {
          {static_cast<ULONG>(tls.in.size()), SECBUFFER_DATA, tls.in.data()},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      // The record's outer content type: 21 is an alert (TLS 1.2 and older).
      const bool alert = tls.in[0] == 21;
      const SECURITY_STATUS s = DecryptMessage(tls.context.get(), &desc, 0, nullptr);
      if (s == SEC_E_OK || s == SEC_I_RENEGOTIATE || s == SEC_I_CONTEXT_EXPIRED) {
        // The plaintext and what follows it both lie in tls.in: copied out
        // before it is replaced.
        std::string rest;
        bool data = false;
        for (const SecBuffer& b : buffers) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
            tls.plain.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            tls.plain_at = 0;
            data = true;
          } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
            rest.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          }
        }
        tls.in = std::move(rest);
        // The server's close_notify ends the stream once its data is read.
        // Windows says so with SEC_I_CONTEXT_EXPIRED; Wine's Schannel takes
        // the alert in silence, as a record without data.
        if (s == SEC_I_CONTEXT_EXPIRED || (s == SEC_E_OK && alert && !data)) {
          tls.peer_closed = true;
        }
        if (s == SEC_I_RENEGOTIATE) {
          // A new handshake (TLS 1.2) or a post-handshake message (TLS 1.3:
          // tickets, key updates): the context takes what followed.
          // A certificate that comes anew is checked as the first was.
          const Step step =
              co_await Negotiate(socket, tls, tls.verify_host.empty() ? nullptr : &tls.verify_host);
          if (step.refused) {
            co_return std::pair{error_code(asio::error::access_denied), size_t{0}};
          }
          if (step.ec) co_return std::pair{step.ec, size_t{0}};
          if (step.status != SEC_E_OK) {
            co_return std::pair{
                error_code(static_cast<int>(step.status), boost::system::system_category()),
                size_t{0}};
          }
        }
        continue;
      }
      if (s != SEC_E_INCOMPLETE_MESSAGE) {
        co_return std::pair{error_code(static_cast<int>(s), boost::system::system_category()),
                            size_t{0}};
      }
    }
    // A server that closes without a close_notify ends the stream too (eof).
    if (error_code ec = co_await ReadMore(socket, tls.in)) co_return std::pair{ec, size_t{0}};
  }
}

// Copies up to `room` bytes of `buffers`, after the first `skip`, to `out`.
size_t Gather(const std::vector<asio::const_buffer>& buffers, size_t skip, char* out, size_t room) {
  size_t n = 0;
  for (asio::const_buffer b : buffers) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    b += skip;
    skip = 0;
    const size_t take = std::min(b.size(), room - n);
    std::memcpy(out + n, b.data(), take);
    n += take;
    if (n == room) break;
  }
  return n;
}

// Encrypts one record of `buffers` (after the first `skip` bytes) and writes
// it; the count is of plaintext bytes.
asio::awaitable<std::pair<error_code, size_t>> WriteRecord(
    tcp::socket& socket, Stream::Tls& tls, const std::vector<asio::const_buffer>& buffers,
    size_t skip) {
  const SecPkgContext_StreamSizes& sizes = tls.sizes;
  std::string record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer, '\0');
  const size_t n = Gather(buffers, skip, record.data() + sizes.cbHeader, sizes.cbMaximumMessage);
  if (n == 0) co_return std::pair{error_code{}, size_t{0}};
  SecBuffer parts[4] = {
      {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
      {static_cast<ULONG>(n), SECBUFFER_DATA, record.data() + sizes.cbHeader},
      {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + n},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
  const SECURITY_STATUS s = EncryptMessage(tls.context.get(), 0, &desc, 0);
  if (s != SEC_E_OK) {
    co_return std::pair{error_code(static_cast<int>(s), boost::system::system_category()),
                        size_t{0}};
  }
  const size_t total = parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer;
  tls.writing = true;
  auto [ec, sent] = co_await asio::async_write(socket, asio::buffer(record.data(), total), kAwait);
  tls.writing = false;
  co_return std::pair{ec, ec ? size_t{0} : n};
}

// Completes `done` with the outcome of `op`, run on the socket's executor,
// through the handler's own executor.
template <typename Completion>
void Spawn(tcp::socket& socket, asio::awaitable<std::pair<error_code, size_t>> op,
           Completion done) {
  auto executor = asio::get_associated_executor(done, socket.get_executor());
  asio::co_spawn(socket.get_executor(), std::move(op),
                 asio::bind_executor(
                     executor, [done = std::move(done)](std::exception_ptr e,
                                                        std::pair<error_code, size_t> r) mutable {
                       if (e) r = {make_error_code(boost::system::errc::io_error), 0};
                       std::move(done)(r.first, r.second);
                     }));
}

}  // namespace

Stream::Stream(tcp::socket socket) : socket_(std::move(socket)) {}

Stream::~Stream() = default;

asio::awaitable<std::optional<TlsFailure>> Stream::Handshake(std::shared_ptr<TlsConfig> config,
                                                             std::string host) {
  using Kind = TlsFailure::Kind;
  tls_ = std::make_unique<Tls>();
  tls_->config = config;
  // SNI for names only; the name also keys Schannel's session cache.
  error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  if (addr_ec) tls_->target = Widen(host);
  if (config->options().verify) tls_->verify_host = host;
  const Step step =
      co_await Negotiate(socket_, *tls_, tls_->verify_host.empty() ? nullptr : &tls_->verify_host);
  if (step.refused) co_return step.refused;
  if (step.ec) {
    if (step.ec == asio::error::eof || step.ec == asio::error::connection_reset) {
      co_return TlsFailure{Kind::kOther, "TLS handshake: connection closed by the server"};
    }
    co_return TlsFailure{Kind::kOther, "TLS handshake: " + step.ec.message()};
  }
  if (step.status != SEC_E_OK) {
    co_return TlsFailure{Kind::kOther, "TLS handshake: " + StatusText(step.status)};
  }
  const SECURITY_STATUS s =
      QueryContextAttributesW(tls_->context.get(), SECPKG_ATTR_STREAM_SIZES, &tls_->sizes);
  if (s != SEC_E_OK) co_return TlsFailure{Kind::kOther, "TLS handshake: " + StatusText(s)};
  tls_->open = true;
  co_return std::nullopt;
}

void Stream::StartRead(asio::mutable_buffer buffer, Completion done) {
  if (!tls_) {
    socket_.async_read_some(buffer, std::move(done));
    return;
  }
  Spawn(socket_, ReadTls(socket_, *tls_, buffer), std::move(done));
}

void Stream::StartWrite(std::vector<asio::const_buffer> buffers, Completion done) {
  if (!tls_) {
    socket_.async_write_some(buffers, std::move(done));
    return;
  }
  // One record's worth per call (a frame's header and the front of its
  // payload go together); the caller writes again for the rest. The list is
  // kept by the coroutine's frame.
  auto op =
      [](tcp::socket& socket, Tls& tls,
         std::vector<asio::const_buffer> list) -> asio::awaitable<std::pair<error_code, size_t>> {
    co_return co_await WriteRecord(socket, tls, list, 0);
  };
  Spawn(socket_, op(socket_, *tls_, std::move(buffers)), std::move(done));
}

asio::awaitable<std::pair<error_code, size_t>> Stream::ReadSome(asio::mutable_buffer buffer) {
  if (tls_) co_return co_await ReadTls(socket_, *tls_, buffer);
  auto [ec, n] = co_await socket_.async_read_some(buffer, kAwait);
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> Stream::Write(asio::const_buffer head, asio::const_buffer body,
                                          size_t& written) {
  written = 0;
  if (tls_) {
    const std::vector<asio::const_buffer> buffers{head, body};
    const size_t total = head.size() + body.size();
    while (written < total) {
      auto [ec, n] = co_await WriteRecord(socket_, *tls_, buffers, written);
      written += n;
      if (ec) co_return ec;
    }
    co_return error_code{};
  }
  const std::array<asio::const_buffer, 2> buffers{head, body};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
  written = n;
  co_return ec;
}

void Stream::Close() {
  error_code ec;
  // A close_notify first (also in answer to the server's), when it cannot
  // land inside a record being written and the socket takes it at once.
  if (tls_ && tls_->open && !tls_->writing && socket_.is_open()) {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc control_desc{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(tls_->context.get(), &control_desc) == SEC_E_OK) {
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
      ULONG attributes = 0;
      TimeStamp expiry{};
      const SECURITY_STATUS s = InitializeSecurityContextW(
          tls_->config->native().credentials.get(), tls_->context.get(), tls_->target_name(),
          kRequest, 0, 0, nullptr, 0, nullptr, &out_desc, &attributes, &expiry);
      const ContextBuffer token(out.pvBuffer);
      if ((s == SEC_E_OK || s == SEC_I_CONTEXT_EXPIRED) && out.cbBuffer > 0) {
        socket_.non_blocking(true, ec);
        socket_.send(asio::buffer(out.pvBuffer, out.cbBuffer), 0, ec);
      }
    }
    tls_->open = false;
  }
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace fl::http
