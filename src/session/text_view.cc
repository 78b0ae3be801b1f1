/*
 * Renders each session event as one console block and pushes its text to the writer for fd_.
 * Deliveries and their outcomes go through the display renderers with the sensitive list; status
 * events become one styled line; and the closing event can be preceded by the summary lines.
 */
#include "session/text_view.h"

#include "session/display.h"
#include "session/summary_lines.h"

namespace fl::session {

TextView::TextView(OutputWriter& writer, int fd, bool color, SensitiveList sensitive, bool summary)
    : writer_(writer),
      fd_(fd),
      color_(color),
      sensitive_(std::move(sensitive)),
      summary_(summary) {}

void TextView::OnEvent(const Event& e) {
  // The block takes the view's color; the branches below either replace it or add lines to it.
  console::Block b(color_);
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, SessionStarted>) {
          b = RenderAnnouncement(color_, ev);
        } else if constexpr (std::is_same_v<T, DeliveryReceived>) {
          b = RenderRequest(color_, *ev.delivery, sensitive_);
        } else if constexpr (std::is_same_v<T, DeliveryFinished>) {
          // A failed forward is rendered from both the delivery and the result, so the error block
          // can refer to the request; an ok one is rendered from the result alone.
          b = ev.result->ok() ? RenderResponse(color_, *ev.result, sensitive_)
                              : RenderError(color_, *ev.delivery, *ev.result);
        } else if constexpr (std::is_same_v<T, ParseFailed>) {
          b.Error("Failed to parse request: " + ev.message);
        } else if constexpr (std::is_same_v<T, ConnectFailed>) {
          b.Error("WebSocket connection failed: " + ev.message);
        } else if constexpr (std::is_same_v<T, ConnectionLost>) {
          b.Warning("Connection error: " + ev.error);
        } else if constexpr (std::is_same_v<T, ConnectionRestored>) {
          b.Success("Reconnected.");
        } else if constexpr (std::is_same_v<T, Notice>) {
          b.Warning(ev.message);
        } else if constexpr (std::is_same_v<T, SessionEnding>) {
          b.Line("");
        } else if constexpr (std::is_same_v<T, SessionClosed>) {
          // Only when built with summary: the figures carried by SessionClosed, one key-value line
          // each, then a blank line before the farewell.
          if (summary_) {
            for (const auto& [key, value] : SummaryLines(ev.summary)) b.KeyValue(key, value);
            b.Line("");
          }
          b.Success("Session closed. Goodbye.");
        }
      },
      e.body);
  // The block is pushed only once it is fully rendered, as a single string.
  writer_.Push(fd_, b.str());
}

}  // namespace fl::session
