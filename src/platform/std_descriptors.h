// The three standard descriptors of the process.
#pragma once

namespace fl::platform {

// A standard descriptor the caller closed would be handed to the next file
// or socket the program opens, and console output would land in it (an
// events file filling with the console view). Each closed one is held by
// /dev/null, opened for reading only, so that writes to it still fail.
void HoldClosedStandardDescriptors();

}  // namespace fl::platform
