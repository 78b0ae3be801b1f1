// The stream seam of a Windows build without a TLS library: plain TCP
// works, and every TLS handshake fails with a clear reason.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "http/tls_stream.h"

namespace fl::http {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

Status CheckCaFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::u8path(path), ec);
  if (ec) return Error("open " + path + ": " + ec.message());
  if (std::filesystem::is_directory(status)) return Error(path + " is a directory");
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return Error("open " + path + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error("no PEM certificate in " + path);
  }
  return Status::Ok();
}

struct TlsConfig::Native {};

TlsConfig::TlsConfig(TlsOptions options, std::unique_ptr<Native> native)
    : options_(std::move(options)), native_(std::move(native)) {}

TlsConfig::~TlsConfig() = default;

Result<std::shared_ptr<TlsConfig>> TlsConfig::Make(const TlsOptions& options) {
  return std::shared_ptr<TlsConfig>(new TlsConfig(options, std::make_unique<Native>()));
}

struct Stream::Tls {};

Stream::Stream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

Stream::~Stream() = default;

asio::awaitable<std::optional<TlsFailure>> Stream::Handshake(std::shared_ptr<TlsConfig>,
                                                             std::string) {
  co_return TlsFailure{TlsFailure::Kind::kOther, "TLS is not available in this build"};
}

std::string Stream::Describe(const TlsFailure& failure) {
  switch (failure.kind) {
    case TlsFailure::Kind::kChain:
      return "SSL certificate problem: " + failure.reason;
    case TlsFailure::Kind::kHostName:
      return "SSL: " + failure.reason;
    default:
      return failure.reason;
  }
}

void Stream::StartRead(asio::mutable_buffer buffer, Completion done) {
  socket_.async_read_some(buffer, std::move(done));
}

void Stream::StartWrite(std::vector<asio::const_buffer> buffers, Completion done) {
  socket_.async_write_some(buffers, std::move(done));
}

asio::awaitable<std::pair<error_code, size_t>> Stream::ReadSome(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, kAwait);
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> Stream::Write(asio::const_buffer head, asio::const_buffer body,
                                          size_t& written) {
  const std::array<asio::const_buffer, 2> buffers{head, body};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
  written = n;
  co_return ec;
}

void Stream::Close() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace fl::http
