/*
 * Reads and writes WebSocket frames byte by byte, with no buffering of its own. ParseFrameHeader
 * only measures a header, so a reader can call it again each time its buffer grows and then call
 * FramePayload once header.size + header.length bytes are there. EncodeFrame writes only unmasked,
 * unfragmented frames with FIN set. The accept key is a SHA-1 digest of the client key plus a
 * fixed GUID, encoded as Base64.
 */
#include "frame_codec.h"

#include <boost/beast/core/detail/sha1.hpp>

#include "base/text.h"

namespace fl::sim {

std::optional<FrameHeader> ParseFrameHeader(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  uint8_t b0 = uint8_t(bytes[0]), b1 = uint8_t(bytes[1]);
  FrameHeader h;
  // The three reserved bits between FIN and the opcode are not checked.
  h.fin = b0 & 0x80;
  h.opcode = b0 & 0x0F;
  h.masked = b1 & 0x80;
  h.length = b1 & 0x7F;
  h.size = 2;
  // A length byte of 126 means the real length is in the next two bytes, big-endian. For example,
  // 0x7E 0x01 0x00 gives length 256 and header size 4.
  if (h.length == 126) {
    if (bytes.size() < 4) return std::nullopt;
    h.length = (uint64_t(uint8_t(bytes[2])) << 8) | uint8_t(bytes[3]);
    h.size = 4;
  } else if (h.length == 127) {
    if (bytes.size() < 10) return std::nullopt;
    h.length = 0;
    // For 127, the next eight bytes are read as a big-endian length, and the header size becomes
    // 10.
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | uint8_t(bytes[2 + i]);
    h.size = 10;
  }
  // The masking key sits after the length bytes and counts as header. A masked frame with a 5-byte
  // payload therefore has size 2 + 4 = 6.
  if (h.masked) h.size += 4;
  if (bytes.size() < h.size) return std::nullopt;
  return h;
}

std::string FramePayload(std::string_view bytes, const FrameHeader& header) {
  std::string payload(bytes.substr(header.size, header.length));
  if (header.masked) {
    // The key is the last four header bytes, and payload byte i is XORed with key[i % 4].
    std::string_view key = bytes.substr(header.size - 4, 4);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
  }
  return payload;
}

std::string EncodeFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += char(0x80 | opcode);
  size_t n = payload.size();
  // The shortest length form is chosen: up to 125 fits in the second byte, up to 65535 takes 126
  // plus two bytes, and anything larger takes 127 plus eight bytes.
  if (n < 126) {
    f += char(n);
  } else if (n <= 0xFFFF) {
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xFF);
  }
  f += payload;
  return f;
}

std::string ClosePayload(int code, std::string_view reason) {
  std::string p;
  p += char((code >> 8) & 0xFF);
  p += char(code & 0xFF);
  p += reason;
  return p;
}

int CloseCode(std::string_view payload) {
  // A payload shorter than two bytes has no code, so 1005 stands in for "no status received".
  if (payload.size() < 2) return 1005;
  return (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
}

std::string WebSocketAccept(std::string_view key) {
  std::string s(key);
  // This is the fixed GUID that the WebSocket handshake appends to Sec-WebSocket-Key before
  // hashing.
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // Beast's own SHA-1: the simulator then needs no crypto library on any
  // platform.
  namespace sha1 = boost::beast::detail;
  unsigned char digest[sha1::sha1_context::digest_size];
  sha1::sha1_context ctx;
  sha1::init(ctx);
  sha1::update(ctx, s.data(), s.size());
  sha1::finish(ctx, digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace fl::sim
