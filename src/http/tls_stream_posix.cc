// The stream seam over OpenSSL, through Asio's SSL stream, and the check of
// a CA file.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/tls_stream.h"

namespace fl::http {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so each caller maps
// codes to its own texts.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The common name of a certificate's subject, for the mismatch text.
std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // The search starts at -1, so the first common name is used; with none the message quotes an
  // empty name.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

bool HasSubjectAltNames(X509* cert) {
  // Null means the certificate has no subjectAltName extension; an extension with zero entries
  // counts as none too.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  const bool any = sk_GENERAL_NAME_num(names) > 0;
  GENERAL_NAMES_free(names);
  return any;
}

// Whether the peer's certificate names `host`; otherwise the reason.
std::optional<TlsFailure> CheckHost(SSL* ssl, const std::string& host, bool is_ip) {
  using Kind = TlsFailure::Kind;
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), &X509_free);
  if (!cert) return TlsFailure{Kind::kHostName, "no certificate from the server"};
  // An IP literal is matched against the certificate's IP address entries, a name by
  // X509_check_host; only 1 is a match, while 0 and negative results are both refusals.
  const int match = is_ip ? X509_check_ip_asc(cert.get(), host.c_str(), 0)
                          : X509_check_host(cert.get(), host.data(), host.size(), 0, nullptr);
  if (match == 1) return std::nullopt;
  // The wording follows what the certificate carries: alternative names, or only a subject whose
  // common name is quoted.
  if (HasSubjectAltNames(cert.get())) {
    return TlsFailure{
        Kind::kHostName,
        "no alternative certificate subject name matches target host name '" + host + "'"};
  }
  return TlsFailure{Kind::kHostName, "certificate subject name '" + CommonName(cert.get()) +
                                         "' does not match target host name '" + host + "'"};
}

}  // namespace

Status CheckCaFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error("open " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return Error(path + " is a directory");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Error("open " + path + ": " + std::strerror(errno));
  X509* cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return Error("no PEM certificate in " + path);
  X509_free(cert);
  return Status::Ok();
}

struct TlsConfig::Native {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
};

TlsConfig::TlsConfig(TlsOptions options, std::unique_ptr<Native> native)
    : options_(std::move(options)), native_(std::move(native)) {}

TlsConfig::~TlsConfig() = default;

Result<std::shared_ptr<TlsConfig>> TlsConfig::Make(const TlsOptions& options) {
  auto native = std::make_unique<Native>();
  error_code ec;
  // Make fails only when a CA file cannot be loaded; ec is tested just after load_verify_file.
  native->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3,
                          ec);
  // The CA file's certificates join the system roots in the same context store, so either can
  // anchor a chain.
  native->ctx.set_default_verify_paths(ec);
  if (!options.ca_file.empty()) {
    native->ctx.load_verify_file(options.ca_file, ec);
    if (ec) return Error("load CA file " + options.ca_file + ": " + ec.message());
  }
  // The chain is checked by OpenSSL during the handshake, the host name
  // after it, so that each failure gets its own text.
  native->ctx.set_verify_mode(options.verify ? asio::ssl::verify_peer : asio::ssl::verify_none, ec);
  return std::shared_ptr<TlsConfig>(new TlsConfig(options, std::move(native)));
}

struct Stream::Tls {
  // The SSL stream holds a reference to the Stream's socket_, so it lives no longer than the
  // Stream that owns both.
  Tls(asio::ip::tcp::socket& s, asio::ssl::context& ctx) : stream(s, ctx) {}
  asio::ssl::stream<asio::ip::tcp::socket&> stream;
  std::shared_ptr<TlsConfig> config;  // kept for the stream's lifetime
};

Stream::Stream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

Stream::~Stream() = default;

asio::awaitable<std::optional<TlsFailure>> Stream::Handshake(std::shared_ptr<TlsConfig> config,
                                                             std::string host) {
  using Kind = TlsFailure::Kind;
  // Setting tls_ switches StartRead, StartWrite, ReadSome and Write from the bare socket to TLS,
  // even if the handshake then fails.
  tls_ = std::make_unique<Tls>(socket_, config->native().ctx);
  tls_->config = config;
  SSL* ssl = tls_->stream.native_handle();
  error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  const bool is_ip = !addr_ec;
  if (!is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    co_return TlsFailure{Kind::kOther, "cannot set the server name " + host};
  }
  auto [ec] = co_await tls_->stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (ec) {
    // With verification on and the chain rejected, OpenSSL's verify result names the fault, e.g.
    // an expired leaf gives "certificate has expired"; otherwise the socket error is worded below.
    const long verify = SSL_get_verify_result(ssl);
    if (config->options().verify && verify != X509_V_OK) {
      co_return TlsFailure{Kind::kChain, X509_verify_cert_error_string(verify)};
    }
    // A server hanging up mid-handshake shows as eof or as stream_truncated; both get the same
    // text.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return TlsFailure{Kind::kOther, "TLS handshake: connection closed by the server"};
    }
    co_return TlsFailure{Kind::kOther, "TLS handshake: " + ec.message()};
  }
  // The host name is checked only after the handshake succeeded, so a wrong name fails as
  // kHostName, never as a chain problem.
  if (config->options().verify) co_return CheckHost(ssl, host, is_ip);
  co_return std::nullopt;
}

void Stream::StartRead(asio::mutable_buffer buffer, Completion done) {
  if (!tls_) {
    socket_.async_read_some(buffer, std::move(done));
    return;
  }
  tls_->stream.async_read_some(buffer, [done = std::move(done)](error_code ec, size_t n) mutable {
    // As in ReadSome, a close without close_notify becomes eof, so Asio-level callers such as
    // Beast see a plain end of stream.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    std::move(done)(ec, n);
  });
}

void Stream::StartWrite(std::vector<asio::const_buffer> buffers, Completion done) {
  if (!tls_) {
    socket_.async_write_some(buffers, std::move(done));
    return;
  }
  // A TLS write takes one buffer: a frame's header and the front of its
  // payload go in one record rather than two. One record's worth is joined;
  // the caller writes again for the rest.
  constexpr size_t kRecord = 16 * 1024;
  // The joined copy is owned by the completion handler, so it lives until the write finishes.
  auto joined = std::make_shared<std::string>();
  for (const auto& b : buffers) {
    if (joined->size() >= kRecord) break;
    const size_t take = std::min(b.size(), kRecord - joined->size());
    joined->append(static_cast<const char*>(b.data()), take);
  }
  tls_->stream.async_write_some(asio::buffer(*joined),
                                [joined, done = std::move(done)](error_code ec, size_t n) mutable {
                                  std::move(done)(ec, n);
                                });
}

asio::awaitable<std::pair<error_code, size_t>> Stream::ReadSome(asio::mutable_buffer buffer) {
  if (tls_) {
    auto [ec, n] = co_await tls_->stream.async_read_some(buffer, kAwait);
    // A server that closes without a TLS close_notify ends the stream.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await socket_.async_read_some(buffer, kAwait);
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> Stream::Write(asio::const_buffer head, asio::const_buffer body,
                                          size_t& written) {
  const std::array<asio::const_buffer, 2> buffers{head, body};
  if (tls_) {
    // async_write repeats until both buffers are sent or an error ends it; n is how far it got.
    auto [ec, n] = co_await asio::async_write(tls_->stream, buffers, kAwait);
    written = n;
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
  written = n;
  co_return ec;
}

void Stream::Close() {
  error_code ec;
  // No close_notify is sent here; errors are ignored, so closing twice reports nothing.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace fl::http
