// The three standard descriptors of the process, and writing to and
// closing a descriptor.
#pragma once

#include <string_view>

namespace fl::platform {

// The standard descriptors, by number as the C runtime numbers them.
inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Writes all of `data` to `fd`, retrying partial writes and interruptions;
// a socket whose peer has gone gives EPIPE, never SIGPIPE. Returns 0, or the
// errno of the failure that dropped the rest.
int WriteBytes(int fd, std::string_view data);

// Closes `fd`, a descriptor this program owns; errors are not reported.
void CloseDescriptor(int fd);

// A standard descriptor the caller closed would be handed to the next file
// or socket the program opens, and console output would land in it (an
// events file filling with the console view). Each closed one is held by
// /dev/null, opened for reading only, so that writes to it still fail.
void HoldClosedStandardDescriptors();

}  // namespace fl::platform
