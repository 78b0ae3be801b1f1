/*
 * Renders each event with EventJson and pushes the line to the shared writer for its descriptor.
 */
#include "session/json_lines.h"

#include "session/event_json.h"

namespace fl::session {

JsonLines::JsonLines(OutputWriter& writer, int fd, SensitiveList sensitive)
    : writer_(writer), fd_(fd), sensitive_(std::move(sensitive)) {}

void JsonLines::OnEvent(const Event& e) {
  writer_.Push(fd_, EventJson(e, sensitive_));
}

}  // namespace fl::session
