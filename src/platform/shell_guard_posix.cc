#include "platform/shell_guard.h"

namespace fl::platform {

// No desktop shell starts console programs without a terminal here.
void GuardAgainstDesktopShell() {}

}  // namespace fl::platform
