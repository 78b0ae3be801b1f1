#include "inspect/address.h"

#include <gtest/gtest.h>

namespace fl::inspect {
namespace {

TEST(AddressTest, ParsesTheAcceptedForms) {
  struct Case {
    const char* text;
    const char* host;  // HostText()
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:4040", "127.0.0.1", 4040}, {"4040", "127.0.0.1", 4040},
      {":4041", "127.0.0.1", 4041},          {"localhost:80", "127.0.0.1", 80},
      {"[::1]:4040", "[::1]", 4040},         {"0.0.0.0:4040", "0.0.0.0", 4040},
      {"192.168.1.7:0", "192.168.1.7", 0},   {"[::]:65535", "[::]", 65535},
  };
  for (const auto& c : cases) {
    const auto a = ParseListenAddress(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->HostText(), c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(AddressTest, RefusesEverythingElseWithAReason) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "invalid inspector address \"\": the port must be a number from 0 to 65535"},
      {"127.0.0.1:",
       "invalid inspector address \"127.0.0.1:\": the port must be a number from 0 "
       "to 65535"},
      {"127.0.0.1:65536",
       "invalid inspector address \"127.0.0.1:65536\": the port must be a "
       "number from 0 to 65535"},
      {"127.0.0.1:40x",
       "invalid inspector address \"127.0.0.1:40x\": the port must be a number "
       "from 0 to 65535"},
      {"example.com:4040",
       "invalid inspector address \"example.com:4040\": the host must be an "
       "IP address or localhost"},
      {"::1:4040",
       "invalid inspector address \"::1:4040\": an IPv6 address needs brackets: "
       "[::1]:4040"},
      {"[::1]4040", "invalid inspector address \"[::1]4040\": expected [IPv6]:PORT"},
      {"[127.0.0.1]:4040",
       "invalid inspector address \"[127.0.0.1]:4040\": the host must be an "
       "IP address or localhost"},
  };
  for (const auto& c : cases) {
    const auto a = ParseListenAddress(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().message(), c.message);
  }
}

TEST(AddressTest, HostNamesOfEachKindOfAddress) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(ParseListenAddress("127.0.0.1:0")->HostNames(4040),
            (Names{"127.0.0.1:4040", "localhost:4040"}));
  EXPECT_EQ(ParseListenAddress("[::1]:1")->HostNames(1), (Names{"[::1]:1", "localhost:1"}));
  EXPECT_EQ(ParseListenAddress("10.1.2.3:9")->HostNames(9), (Names{"10.1.2.3:9"}));
  EXPECT_EQ(ParseListenAddress("0.0.0.0:9")->HostNames(9),
            (Names{"0.0.0.0:9", "localhost:9", "127.0.0.1:9", "[::1]:9"}));
}

TEST(AddressTest, OnlyLoopbackAddressesAreLoopback) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true},
      {"localhost:0", true},
      {"127.0.0.2:0", true},
      {"127.255.255.254:0", true},
      {"[::1]:0", true},
      {"[::ffff:127.0.0.1]:0", true},
      {"0.0.0.0:0", false},
      {"[::]:0", false},
      {"192.168.1.7:0", false},
      {"128.0.0.1:0", false},
      {"[::ffff:10.0.0.1]:0", false},
      {"[fe80::1]:0", false},
  };
  for (const auto& c : cases) {
    const auto a = ParseListenAddress(c.text);
    ASSERT_TRUE(a.ok()) << c.text;
    EXPECT_EQ(a->Loopback(), c.loopback) << c.text;
  }
}

}  // namespace
}  // namespace fl::inspect
