// An output that writes every event as one JSON line (see event_json.h):
// the json format of standard output, and the events file.
#pragma once

#include "session/events.h"
#include "session/output_writer.h"

namespace fl::session {

class JsonLines : public Output {
 public:
  JsonLines(OutputWriter& writer, int fd, SensitiveList sensitive);
  void OnEvent(const Event& e) override;

 private:
  OutputWriter& writer_;
  const int fd_;
  const SensitiveList sensitive_;
};

}  // namespace fl::session
