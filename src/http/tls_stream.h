// The byte stream of one HTTP connection: a TCP socket, with TLS on top once
// the client handshake has run. This is the one seam between the program and
// a TLS library: each platform implements it in its own file (OpenSSL here,
// the system's own elsewhere), and nothing else names the library.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Why a TLS handshake failed, for each caller to word in its own way.
struct TlsFailure {
  enum class Kind {
    kChain,     // the certificate chain is not trusted; `reason` says why
    kHostName,  // the certificate names another host; `reason` says so
    kOther,     // the handshake itself failed
  };
  Kind kind = Kind::kOther;
  std::string reason;  // "certificate has expired", "no alternative certificate subject ..."
};

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit Stream(boost::asio::ip::tcp::socket socket);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs the client handshake for `host` (a name or an IP address, without
  // brackets): SNI for names, then, when the config verifies, the chain and
  // the host name. Errors name the reason ("SSL certificate problem:
  // certificate has expired", "SSL: no alternative certificate subject name
  // matches target host name 'x'").
  boost::asio::awaitable<std::optional<TlsFailure>> Handshake(std::shared_ptr<TlsConfig> config,
                                                              std::string host);
  // A failure as HTTP clients word it: "SSL certificate problem: <reason>",
  // "SSL: <reason>", or the reason alone.
  static std::string Describe(const TlsFailure& failure);

  // Reads what is there (at least one byte, or an error; end of stream is
  // boost::asio::error::eof).
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(
      boost::asio::mutable_buffer buffer);
  // Writes both buffers whole (the second may be empty); `written` counts the
  // bytes the peer may have seen, even on failure.
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer head,
                                                          boost::asio::const_buffer body,
                                                          size_t& written);

  // The stream as an Asio stream, for layers built on one (the relay's
  // WebSocket): reads fill the first buffer of the sequence.
  executor_type get_executor() { return socket_.get_executor(); }
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { StartRead(b, std::move(handler)); },
        token, FirstBuffer<boost::asio::mutable_buffer>(buffers));
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> list(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> l) {
          StartWrite(std::move(l), std::move(handler));
        },
        token, std::move(list));
  }

  // The TCP socket under the stream.
  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  // Closes the socket; pending operations end with an error.
  void Close();

  struct Tls;  // the library's per-connection state

 private:
  using Completion = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;
  void StartRead(boost::asio::mutable_buffer buffer, Completion done);
  void StartWrite(std::vector<boost::asio::const_buffer> buffers, Completion done);
  template <typename Buffer, typename Sequence>
  static Buffer FirstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (Buffer(*it).size() > 0) return Buffer(*it);
    }
    return Buffer();
  }

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Tls> tls_;
};

// Closing a Stream the way Beast closes its sockets (a WebSocket that fails).
inline void beast_close_socket(Stream& stream) {
  stream.Close();
}

// The end of a WebSocket's connection over a Stream (found by Beast through
// argument-dependent lookup): the closing handshake has run, the socket goes.
inline void teardown(boost::beast::role_type, Stream& stream, boost::system::error_code& ec) {
  stream.Close();
  ec = {};
}
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, Stream& stream, TeardownHandler&& handler) {
  stream.Close();
  boost::asio::post(stream.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    h(boost::system::error_code{});
  });
}

}  // namespace fl::http
