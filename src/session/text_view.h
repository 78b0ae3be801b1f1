// The console view of a session: every event as the program has always
// printed it (the announcement, one block per delivery and outcome, status
// lines), written through the session's output writer.
#pragma once

#include "session/events.h"
#include "session/output_writer.h"

namespace fl::session {

class TextView : public Output {
 public:
  // Writes to `fd` through `writer`; `color` as the console decided it;
  // `summary`: the session's figures come before the farewell.
  TextView(OutputWriter& writer, int fd, bool color, SensitiveList sensitive, bool summary = false);
  void OnEvent(const Event& e) override;

 private:
  OutputWriter& writer_;
  const int fd_;
  const bool color_;
  const SensitiveList sensitive_;
  const bool summary_;
};

}  // namespace fl::session
