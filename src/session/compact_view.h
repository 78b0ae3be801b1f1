// The compact console view: one line per finished delivery,
//   HH:MM:SS.mmm  METHOD  PATH  →  STATUS REASON  DURATIONms  REQUEST_ID
// in local time, coloured by status band; the announcement and warnings as
// in the full view.
#pragma once

#include "session/events.h"
#include "session/output_writer.h"
#include "session/text_view.h"

namespace fl::session {

class CompactView : public Output {
 public:
  // As TextView's.
  CompactView(OutputWriter& writer, int fd, bool color, SensitiveList sensitive,
              bool summary = false);
  void OnEvent(const Event& e) override;

 private:
  OutputWriter& writer_;
  const int fd_;
  const bool color_;
  TextView full_;  // everything but deliveries looks as in the full view
};

// The line of one finished delivery (without colour when `color` is off).
// A delivery that a route sent elsewhere shows its `routed_target` in place
// of its path, so that the service it reached can be told.
std::string CompactLine(bool color, std::chrono::system_clock::time_point t,
                        const wire::RelayRequest& d, const forward::ForwardResult& r,
                        std::string_view routed_target = {});

}  // namespace fl::session
