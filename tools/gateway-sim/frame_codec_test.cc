/*
 * Checks the frame codec against hand-built byte strings. It covers the handshake's accept key,
 * unmasking of a client frame, header completeness in each length form, shortest-length encoding
 * checked by parsing it back, and close payloads with their codes.
 */
#include "tools/gateway-sim/frame_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace fl::sim {
namespace {

// Each int is narrowed to char, so values from 0 to 255 become the raw bytes written.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += char(v);
  return s;
}

TEST(FrameCodec, AcceptKeyOfTheHandshakeExample) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(FrameCodec, MaskedFrameIsUnmasked) {
  // A masked text frame "Hello" followed by the start of the next frame.
  std::string wire =
      Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58, 0x89});
  auto h = ParseFrameHeader(wire);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->fin);
  EXPECT_EQ(h->opcode, kOpText);
  EXPECT_TRUE(h->masked);
  EXPECT_EQ(h->length, 5u);
  // The header size is the 2 fixed bytes plus the 4 masking-key bytes. The extra trailing byte of
  // the wire string is not part of the frame.
  EXPECT_EQ(h->size, 6u);
  EXPECT_EQ(FramePayload(wire, *h), "Hello");
}

TEST(FrameCodec, HeaderNeedsAllItsBytes) {
  struct Case {
    std::string wire;
    std::optional<uint64_t> length;  // nullopt: incomplete
    size_t size;
  };
  // Each incomplete case is one byte short of the complete case after it, so the parser has to
  // wait for exactly that last byte. In the final case, 0xFE is the mask bit plus 126: 2 + 2
  // length bytes + 4 key bytes gives size 8.
  std::vector<Case> cases = {
      {"", std::nullopt, 0},
      {Bytes({0x89}), std::nullopt, 0},
      {Bytes({0x89, 0x00}), 0, 2},                                  // empty unmasked ping
      {Bytes({0x89, 0x80, 1, 2, 3}), std::nullopt, 0},              // mask key cut
      {Bytes({0x82, 0x7E, 0x01}), std::nullopt, 0},                 // 16-bit length cut
      {Bytes({0x82, 0x7E, 0x01, 0x00}), 256, 4},                    // 16-bit length
      {Bytes({0x02, 0x7F, 0, 0, 0, 1, 0, 0, 0}), std::nullopt, 0},  // 64-bit length cut
      {Bytes({0x02, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}), 1ull << 32, 10},
      {Bytes({0x80, 0xFE, 0xFF, 0xFF, 9, 9, 9, 9}), 0xFFFF, 8},  // masked, 16-bit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.wire));
    auto h = ParseFrameHeader(c.wire);
    ASSERT_EQ(h.has_value(), c.length.has_value());
    if (!h) continue;
    EXPECT_EQ(h->length, *c.length);
    EXPECT_EQ(h->size, c.size);
  }
  // A first byte of 0x00 has FIN clear and opcode 0. This is how a middle fragment looks to
  // ReadLoop.
  auto cont = ParseFrameHeader(Bytes({0x00, 0x7E, 0x01, 0x00}));
  ASSERT_TRUE(cont.has_value());
  EXPECT_FALSE(cont->fin);
  EXPECT_EQ(cont->opcode, kOpContinuation);
}

TEST(FrameCodec, EncodedFramesUseTheShortestLength) {
  struct Case {
    size_t n;
    std::string header;
  };
  // The sizes sit on both sides of each length-form boundary (125/126 and 65535/65536). 0x8A is
  // FIN plus the pong opcode.
  std::vector<Case> cases = {
      {0, Bytes({0x8A, 0})},
      {125, Bytes({0x8A, 125})},
      {126, Bytes({0x8A, 126, 0, 126})},
      {65535, Bytes({0x8A, 126, 0xFF, 0xFF})},
      {65536, Bytes({0x8A, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string payload(c.n, 'p');
    std::string f = EncodeFrame(kOpPong, payload);
    EXPECT_EQ(f, c.header + payload);
    // Parsing each encoded frame back checks that the encoder and parser agree on every length
    // form.
    auto h = ParseFrameHeader(f);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->opcode, kOpPong);
    EXPECT_FALSE(h->masked);
    EXPECT_EQ(FramePayload(f, *h), payload);
  }
}

TEST(FrameCodec, ClosePayloads) {
  // 1000 is 0x03E8 and 1009 is 0x03F1, written high byte first.
  EXPECT_EQ(ClosePayload(1000, ""), Bytes({0x03, 0xE8}));
  EXPECT_EQ(ClosePayload(1009, "big"), Bytes({0x03, 0xF1}) + "big");
  EXPECT_EQ(CloseCode(ClosePayload(4001, "x")), 4001);
  EXPECT_EQ(CloseCode(""), 1005);
  // A single byte cannot hold a code, so the result falls back to 1005, the same as for an empty
  // payload.
  EXPECT_EQ(CloseCode(Bytes({0x03})), 1005);
}

}  // namespace
}  // namespace fl::sim
