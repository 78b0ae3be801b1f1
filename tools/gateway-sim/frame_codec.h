// The WebSocket frame format of RFC 6455 as the relay's server side needs it:
// reading the program's (masked) frames, writing unmasked server frames, the
// handshake's accept key and close payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fl::sim {

// Frame opcodes.
inline constexpr uint8_t kOpContinuation = 0x0;
inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpBinary = 0x2;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;
inline constexpr uint8_t kOpPong = 0xA;

// The header of one received frame.
struct FrameHeader {
  bool fin = false;     // last frame of its message
  uint8_t opcode = 0;   // one of the kOp values (others are passed through)
  bool masked = false;  // a masking key follows the length
  uint64_t length = 0;  // payload bytes
  size_t size = 0;      // header bytes, masking key included
};

// The header of the frame at the start of `bytes`; nullopt while `bytes`
// does not hold all of it yet.
std::optional<FrameHeader> ParseFrameHeader(std::string_view bytes);
// The unmasked payload of the frame at the start of `bytes`, which holds at
// least header.size + header.length bytes.
std::string FramePayload(std::string_view bytes, const FrameHeader& header);
// One unmasked frame with FIN set, as a server sends it.
std::string EncodeFrame(uint8_t opcode, std::string_view payload);
// A close frame's payload: the code in network byte order, then the reason.
std::string ClosePayload(int code, std::string_view reason);
// The code of a received close payload; 1005 when it carries none.
int CloseCode(std::string_view payload);
// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

}  // namespace fl::sim
