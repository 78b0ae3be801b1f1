// HTTPS for tests: a private CA with a leaf certificate (for 127.0.0.1
// unless told otherwise, expired or self-signed on request), made with the
// openssl tool when the test runs, and a small TLS endpoint that answers
// every request with a fixed body.
#pragma once

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace fl::test {

// The files of a private CA and of one leaf certificate.
struct TlsFiles {
  std::string ca;        // the CA certificate (PEM)
  std::string leaf;      // the leaf certificate
  std::string leaf_key;  // its private key
  std::string error;     // why they could not be made; empty on success
};

// What the leaf certificate is like.
struct LeafOptions {
  std::string names = "IP:127.0.0.1";  // its subjectAltName
  bool expired = false;                // valid for one day in 2020 only
  bool self_signed = false;            // signed with its own key instead of the CA's
};

// Makes a CA and a leaf certificate in `dir`.
inline TlsFiles MakeTlsFiles(const std::string& dir, const LeafOptions& leaf = {}) {
  TlsFiles f{dir + "/ca.pem", dir + "/leaf.pem", dir + "/leaf.key", ""};
  // The openssl ca command, unlike x509, signs with any validity period; it
  // keeps its records in the scratch folder.
  TempDir scratch;
  scratch.Write("ca.cnf",
                "[ca]\ndefault_ca = test_ca\n"
                "[test_ca]\ndatabase = " +
                    scratch.path() + "/index.txt\nnew_certs_dir = " + scratch.path() +
                    "\nserial = " + scratch.path() +
                    "/serial\ndefault_md = sha256\npolicy = any\nx509_extensions = leaf\n"
                    "[any]\ncommonName = supplied\n"
                    "[leaf]\nsubjectAltName = " +
                    leaf.names + "\nbasicConstraints = CA:FALSE\n");
  scratch.Write("index.txt", "");
  scratch.Write("serial", "01\n");
  const std::string openssl = "/usr/bin/openssl";
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with_key = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), new_key.begin(), new_key.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  std::vector<std::vector<std::string>> steps = {with_key(
      {openssl, "req", "-x509"},
      {"-keyout", dir + "/ca.key", "-out", f.ca, "-days", "2", "-subj", "/CN=fernloop test CA"})};
  if (leaf.self_signed) {
    steps.push_back(with_key(
        {openssl, "req", "-x509"},
        {"-keyout", f.leaf_key, "-out", f.leaf, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=" + leaf.names, "-addext", "basicConstraints=CA:FALSE"}));
  } else {
    steps.push_back(with_key({openssl, "req"}, {"-keyout", f.leaf_key, "-out", dir + "/leaf.csr",
                                                "-subj", "/CN=127.0.0.1"}));
    std::vector<std::string> sign = {
        openssl, "ca",  "-batch",   "-notext",       "-config", scratch.path() + "/ca.cnf",
        "-cert", f.ca,  "-keyfile", dir + "/ca.key", "-in",     dir + "/leaf.csr",
        "-out",  f.leaf};
    if (leaf.expired) {
      sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
    } else {
      sign.insert(sign.end(), {"-days", "2"});
    }
    steps.push_back(std::move(sign));
  }
  for (const auto& argv : steps) {
    ProcessOptions o;
    o.argv = argv;
    o.stdin_devnull = true;
    const ProcessResult r = RunProcess(o, std::chrono::seconds(30));
    if (r.exit_code != 0) {
      f.error = argv[1] + " failed: " + r.err;
      return f;
    }
  }
  return f;
}

// An HTTPS endpoint on 127.0.0.1. Connections are served one after another
// on a thread of its own; every request that gets through the handshake is
// answered "200 OK" with `body`, then the connection is closed.
class TlsEndpoint {
 public:
  TlsEndpoint(const TlsFiles& files, std::string body)
      : ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        body_(std::move(body)) {
    ctx_.use_certificate_chain_file(files.leaf);
    ctx_.use_private_key_file(files.leaf_key, boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsEndpoint() {
    stopping_ = true;
    // A connection of our own wakes the blocking accept.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
    thread_.join();
  }
  TlsEndpoint(const TlsEndpoint&) = delete;
  TlsEndpoint& operator=(const TlsEndpoint&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port>".
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  // Requests answered so far.
  int served() const { return served_.load(); }
  // Handshakes that failed (an untrusted certificate ends in one).
  int failed_handshakes() const { return failed_.load(); }

 private:
  void Serve() {
    namespace asio = boost::asio;
    while (!stopping_) {
      asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) continue;
      asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), ctx_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        ++failed_;
        continue;
      }
      std::string in;
      const size_t head = asio::read_until(tls, asio::dynamic_buffer(in), "\r\n\r\n", ec);
      if (ec) continue;
      // The body, if any, is read so that closing does not reset the
      // connection under the answer.
      const size_t want = ContentLength(in.substr(0, head));
      if (in.size() - head < want) {
        asio::read(tls, asio::dynamic_buffer(in), asio::transfer_exactly(want - (in.size() - head)),
                   ec);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body_;
      asio::write(tls, asio::buffer(answer), ec);
      if (!ec) ++served_;
      tls.shutdown(ec);
    }
  }

  static size_t ContentLength(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 17));
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const std::string body_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

}  // namespace fl::test
