// The byte stream of one HTTP connection: a TCP socket, with TLS on top once
// the client handshake has run. This is the one seam between the program and
// a TLS library: each platform implements it in its own file (OpenSSL here,
// the system's own elsewhere), and nothing else names the library.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "http/tls.h"

namespace fl::http {

// Trust settings made once and shared by every connection that uses the same
// options (loading the system's roots is slow).
class TlsConfig {
 public:
  // Errors: "load CA file <path>: <reason>".
  static Result<std::shared_ptr<TlsConfig>> Make(const TlsOptions& options);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  const TlsOptions& options() const { return options_; }

  struct Native;  // the library's context
  Native& native() { return *native_; }

 private:
  TlsConfig(TlsOptions options, std::unique_ptr<Native> native);
  TlsOptions options_;
  std::unique_ptr<Native> native_;
};

class Stream {
 public:
  explicit Stream(boost::asio::ip::tcp::socket socket);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs the client handshake for `host` (a name or an IP address, without
  // brackets): SNI for names, then, when the config verifies, the chain and
  // the host name. Errors name the reason ("SSL certificate problem:
  // certificate has expired", "SSL: no alternative certificate subject name
  // matches target host name 'x'").
  boost::asio::awaitable<Status> Handshake(std::shared_ptr<TlsConfig> config, std::string host);

  // Reads what is there (at least one byte, or an error; end of stream is
  // boost::asio::error::eof).
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(
      boost::asio::mutable_buffer buffer);
  // Writes both buffers whole (the second may be empty); `written` counts the
  // bytes the peer may have seen, even on failure.
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer head,
                                                          boost::asio::const_buffer body,
                                                          size_t& written);

  // The TCP socket under the stream.
  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  // Closes the socket; pending operations end with an error.
  void Close();

  struct Tls;  // the library's per-connection state

 private:
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace fl::http
