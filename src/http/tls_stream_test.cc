// The TLS stream seam through the engine, against TLS endpoints whose
// certificates are made when the test runs: what each refusal is called,
// and which trust settings accept what.
#include "http/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <thread>

#include "http/engine.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tls_endpoint.h"

namespace fl::http {
namespace {

using namespace std::chrono_literals;

// Each test builds its own io_context and engine; Get drives the context on the test's thread
// until the transfer's callback fires.
class TlsStreamTest : public testing::Test {
 protected:
  TransferResult Get(const std::string& url, TlsOptions tls) {
    TransferParams p;
    p.url = url;
    p.timeout = 10s;
    p.tls = std::move(tls);
    std::optional<TransferResult> got;
    engine_.Start(std::move(p), [&](TransferResult r) { got = std::move(r); });
    // restart lets a context stopped by an earlier Get run again; a default TransferResult comes
    // back only if work runs out before the callback.
    ioc_.restart();
    while (!got && ioc_.run_one() > 0) {
    }
    return got.value_or(TransferResult{});
  }

  boost::asio::io_context ioc_;
  Engine engine_{ioc_};
};

TEST_F(TlsStreamTest, RefusedCertificatesNameTheReasonAndAreTakenWithoutVerification) {
  const struct {
    std::string name;
    test::LeafOptions leaf;
    std::string host;     // as the URL names the endpoint
    bool trust_ca;        // the CA that made the leaf is given as the CA file
    std::string refusal;  // with verification on
  } cases[] = {
      {"expired",
       {.expired = true},
       "127.0.0.1",
       true,
       "SSL certificate problem: certificate has expired"},
      {"self-signed",
       {.self_signed = true},
       "127.0.0.1",
       false,
       "SSL certificate problem: self-signed certificate"},
      {"another host's",
       {},
       "localhost",
       true,
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"from an unknown CA",
       {},
       "127.0.0.1",
       false,
       "SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const test::TlsFiles files = test::MakeTlsFiles(dir.path(), c.leaf);
    ASSERT_EQ(files.error, "");
    test::TlsEndpoint endpoint(files, "hello");
    const std::string url = endpoint.url(c.host) + "/";
    // Without trust_ca, ca_file is empty and only the system roots apply, which do not hold the
    // test CA.
    const std::string ca = c.trust_ca ? files.ca : "";

    TransferResult r = Get(url, {.verify = true, .ca_file = ca});
    // A refused certificate is a kOther failure with the stream's wording, and no request reaches
    // the endpoint.
    EXPECT_EQ(r.failure, Failure::kOther);
    EXPECT_EQ(r.error, c.refusal);
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(endpoint.served(), 0);

    // With verification off the same endpoint must answer, whatever the certificate's fault or the
    // CA file given.
    r = Get(url, {.verify = false, .ca_file = ca});
    EXPECT_EQ(r.failure, Failure::kNone) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
  }
}

TEST_F(TlsStreamTest, ACaFileIsTrustedBesideTheSystemRoots) {
  test::TempDir system_dir, extra_dir;
  const test::TlsFiles system = test::MakeTlsFiles(system_dir.path());
  const test::TlsFiles extra = test::MakeTlsFiles(extra_dir.path());
  ASSERT_EQ(system.error, "");
  ASSERT_EQ(extra.error, "");
  // One CA stands in for the system's roots, the other is given.
  test::ScopedEnv roots("SSL_CERT_FILE", system.ca);
  test::TlsEndpoint by_system(system, "system"), by_extra(extra, "extra");
  const TlsOptions with_file{.verify = true, .ca_file = extra.ca};
  EXPECT_EQ(Get(by_system.url() + "/", with_file).body, "system");
  EXPECT_EQ(Get(by_extra.url() + "/", with_file).body, "extra");

  // Default options have no CA file, so the extra CA's endpoint is refused while the system one
  // still answers.
  EXPECT_EQ(Get(by_system.url() + "/", {}).body, "system");
  const TransferResult r = Get(by_extra.url() + "/", {});
  EXPECT_EQ(r.error, "SSL certificate problem: unable to get local issuer certificate");
}

// A TLS server for one connection on a thread of its own: it sends back
// what it reads until `total` bytes have come, then closes, with a TLS
// close_notify or by dropping the TCP connection.
class EchoEndpoint {
 public:
  // The acceptor binds port 0 in the constructor, letting the system pick a free port, and listens
  // before Serve starts, so a client may connect at once.
  EchoEndpoint(const test::TlsFiles& files, size_t total, bool close_notify)
      : ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(files.leaf);
    ctx_.use_private_key_file(files.leaf_key, boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, total, close_notify] { Serve(total, close_notify); });
  }
  ~EchoEndpoint() { thread_.join(); }
  EchoEndpoint(const EchoEndpoint&) = delete;
  EchoEndpoint& operator=(const EchoEndpoint&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), port_};
  }

 private:
  void Serve(size_t total, bool close_notify) {
    namespace asio = boost::asio;
    asio::ssl::stream<asio::ip::tcp::socket> tls(acceptor_.accept(), ctx_);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    // 7000 is not a multiple of a 16384-byte record, so the echo's records are cut differently
    // from the client's.
    std::vector<char> chunk(7000);  // not a multiple of a record
    // The loop ends once total bytes have been echoed or any handshake, read or write error is
    // set.
    for (size_t echoed = 0; !ec && echoed < total;) {
      const size_t n = tls.read_some(asio::buffer(chunk), ec);
      if (!ec) asio::write(tls, asio::buffer(chunk.data(), n), ec);
      echoed += n;
    }
    // With close_notify the client sees a clean TLS end; without it only the TCP close, which the
    // stream must also report as eof.
    if (close_notify) tls.shutdown(ec);
    tls.lowest_layer().close(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(TlsStreamAsAsioStreamTest, CarriesBytesBothWaysAcrossRecordsAndEndsWhereTheServerCloses) {
  namespace asio = boost::asio;
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  test::TempDir dir;
  const test::TlsFiles files = test::MakeTlsFiles(dir.path());
  ASSERT_EQ(files.error, "");
  auto config = TlsConfig::Make({.verify = true, .ca_file = files.ca});
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Several records' worth, in a pattern that shows bytes out of order.
  std::string sent(100'000, '\0');
  // i * 7 % 251 gives 0, 7, 14, ... 245, then 1 at i = 36: a period of 251 that lines up with none
  // of the 5000, 7000 or 16384-byte pieces.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);

  // Both ways of closing run against fresh endpoints; each must end the client's reads with eof.
  for (const bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "TCP close only");
    EchoEndpoint server(files, sent.size(), close_notify);
    asio::io_context ioc;
    std::optional<TlsFailure> failure;
    boost::system::error_code write_ec, end;
    std::string got;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket socket(ioc);
          auto [connect_ec] = co_await socket.async_connect(server.endpoint(), kAwait);
          if (connect_ec) {
            end = connect_ec;
            co_return;
          }
          Stream stream(std::move(socket));
          failure = co_await stream.Handshake(*config, "127.0.0.1");
          if (failure) co_return;
          // Written while the echo is read, as a WebSocket does.
          bool written = false;
          // The writer runs beside the reader: the echo server blocks writing back when nobody
          // reads, so writing all 100000 bytes first would never finish.
          asio::co_spawn(
              ioc,
              [&]() -> asio::awaitable<void> {
                // async_write calls async_write_some until all is sent; each call takes at most
                // one 16 KiB record, so 100000 bytes need at least seven.
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(sent), kAwait);
                write_ec = ec;
                written = true;
              },
              asio::detached);
          char buffer[5000];
          for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kAwait);
            got.append(buffer, n);
            if (ec) {
              end = ec;
              break;
            }
          }
          // The writer has finished by now: its bytes all came back.
          if (!written) end = asio::error::operation_aborted;
          stream.Close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(30));
    ASSERT_FALSE(failure.has_value()) << Stream::Describe(*failure);
    EXPECT_FALSE(write_ec) << write_ec.message();
    // Both close modes must end in eof: stream_truncated from a TCP-only close is mapped to it by
    // the stream.
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

}  // namespace
}  // namespace fl::http
