/*
 * Feeds each case's head through Beast's request parser and checks HeadProblem's verdict on the
 * parsed header. Every header read as one value may appear only once, in any spelling, while list
 * headers and an equal length given twice pass. Of transfer codings, only a lone chunked in
 * HTTP/1.1 passes, whatever its case or trailing blanks.
 */
#include "inspect/head_check.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

namespace fl::inspect {
namespace {

namespace http = boost::beast::http;

TEST(HeadCheckTest, OneValueOfEachHeaderReadAndOneWayToFindTheBodysEnd) {
  struct Case {
    const char* name;
    std::string head;     // after the request line
    const char* problem;  // null: none
    const char* version = "1.1";
  };
  const char* coding = "bad request: unsupported Transfer-Encoding";
  const Case cases[] = {
      {"one of each",
       "Host: h\r\nOrigin: http://h\r\nX-FernLoop-Inspect-Key: k\r\nSec-Fetch-Site: same-origin\r\n"
       "Content-Type: application/json\r\nContent-Length: 2\r\n",
       nullptr},
      {"Host in two spellings", "Host: h\r\nhost: h\r\n", "bad request: more than one Host header"},
      {"key twice", "x-fernloop-inspect-key: k\r\nX-FERNLOOP-INSPECT-KEY: k\r\n",
       "bad request: more than one X-FernLoop-Inspect-Key header"},
      {"lists may repeat",
       "Host: h\r\nAccept: a\r\nAccept: b\r\nConnection: keep-alive\r\n"
       "Connection: te\r\n",
       nullptr},
      {"a length twice alike", "Host: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n", nullptr},
      {"chunked", "Host: h\r\nTransfer-Encoding: chunked\r\n", nullptr},
      {"chunked in capitals", "Host: h\r\nTransfer-Encoding: CHUNKED \r\n", nullptr},
      {"chunked in HTTP/1.0", "Host: h\r\nTransfer-Encoding: chunked\r\n", coding, "1.0"},
      {"empty coding", "Host: h\r\nTransfer-Encoding: \r\n", coding},
      {"identity", "Host: h\r\nTransfer-Encoding: identity\r\n", coding},
      {"gzip", "Host: h\r\nTransfer-Encoding: gzip\r\n", coding},
      {"gzip then chunked", "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n", coding},
      {"chunked then gzip", "Host: h\r\nTransfer-Encoding: chunked, gzip\r\n", coding},
      {"gzip and chunked in two lines",
       "Host: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", coding},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string("POST /replay HTTP/") + c.version + "\r\n" + c.head + "\r\n";
    http::request_parser<http::empty_body> parser;
    // Not eager: put returns once the head is parsed, so no body is needed even where
    // Content-Length announces one.
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    // Every head here must get past the parser, so a refusal seen below comes from HeadProblem
    // alone.
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    ASSERT_TRUE(parser.is_header_done()) << c.name;
    const auto problem = HeadProblem(parser.get());
    if (c.problem == nullptr) {
      // The streamed message is evaluated only when the check fails, that is when problem holds a
      // value, so the dereference is reached only then.
      EXPECT_FALSE(problem) << c.name << ": " << *problem;
    } else {
      // value_or turns a missing verdict into readable text in the failure message instead of an
      // exception.
      EXPECT_EQ(problem.value_or("(none)"), c.problem) << c.name;
    }
  }
}

}  // namespace
}  // namespace fl::inspect
