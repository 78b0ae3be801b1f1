// The TLS stream seam through the engine, against TLS endpoints whose
// certificates are made when the test runs: what each refusal is called,
// and which trust settings accept what.
#include "http/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "http/engine.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tls_endpoint.h"

namespace fl::http {
namespace {

using namespace std::chrono_literals;

class TlsStreamTest : public testing::Test {
 protected:
  TransferResult Get(const std::string& url, TlsOptions tls) {
    TransferParams p;
    p.url = url;
    p.timeout = 10s;
    p.tls = std::move(tls);
    std::optional<TransferResult> got;
    engine_.Start(std::move(p), [&](TransferResult r) { got = std::move(r); });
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
    const std::string ca = c.trust_ca ? files.ca : "";

    TransferResult r = Get(url, {.verify = true, .ca_file = ca});
    EXPECT_EQ(r.failure, Failure::kOther);
    EXPECT_EQ(r.error, c.refusal);
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(endpoint.served(), 0);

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

  EXPECT_EQ(Get(by_system.url() + "/", {}).body, "system");
  const TransferResult r = Get(by_extra.url() + "/", {});
  EXPECT_EQ(r.error, "SSL certificate problem: unable to get local issuer certificate");
}

}  // namespace
}  // namespace fl::http
