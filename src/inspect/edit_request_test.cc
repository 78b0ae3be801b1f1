/*
 * Tests DecodeEditRequest on a full object, on a base64 body and on each kind of refusal, and
 * compares every error message word for word.
 */
#include "inspect/edit_request.h"

#include <gtest/gtest.h>

namespace fl::inspect {
namespace {

// This is the message that any malformed or id-less object gets, so a change to it in
// edit_request.cc must be copied here.
constexpr std::string_view kShape =
    R"(expected {"request_id":"...","method":"...","target":"...","headers":{...},"body":"..."})";

TEST(EditRequestTest, ReadsThePagesObject) {
  auto e = DecodeEditRequest(
      R"({"request_id":"r_1","method":"PUT","target":"/a?b=1",)"
      R"("headers":{"X-A":"1","Authorization":"[REDACTED]"},"body":"caf\u00e9\n"})");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->request_id, "r_1");
  EXPECT_EQ(e->method, "PUT");
  EXPECT_EQ(e->target, "/a?b=1");
  // The masked Authorization value comes back exactly as the page sent it, because decoding leaves
  // the marker for the session to replace.
  EXPECT_EQ(e->headers, (HeaderMap{{"Authorization", "[REDACTED]"}, {"X-A", "1"}}));
  EXPECT_EQ(e->body, "caf\xc3\xa9\n");

  // A body that is not text comes back as it was shown: base64.
  auto binary = DecodeEditRequest(R"({"request_id":"r_1","body_base64":"/wAB"})");
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(binary->body, std::string("\xff\x00\x01", 3));
}

TEST(EditRequestTest, RefusesMalformedObjectsAndOversizedBodies) {
  // kMaxEditedBody is 1 << 20, or 1048576. This body sits exactly at the limit and is accepted,
  // while the oversized case adds one byte, which gives the 1048577 in its message.
  const std::string at_limit(kMaxEditedBody, 'a');
  EXPECT_TRUE(DecodeEditRequest(R"({"request_id":"r_1","body":")" + at_limit + "\"}").ok());

  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // A header whose value is a number fails the whole decode with the shape message rather than an
  // error of its own.
  const Case cases[] = {
      {"not an object", "[1]", std::string(kShape)},
      {"no request id", R"({"method":"GET"})", std::string(kShape)},
      {"headers not strings", R"({"request_id":"r_1","headers":{"X":1}})", std::string(kShape)},
      {"over the limit", R"({"request_id":"r_1","body":")" + at_limit + "b\"}",
       "the body is 1048577 bytes, more than the 1048576 bytes an edited request may carry"},
      {"bad base64", R"({"request_id":"r_1","body_base64":"!!"})", "body_base64 is not base64"},
  };
  for (const auto& c : cases) {
    auto e = DecodeEditRequest(c.json);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace fl::inspect
