/*
 * Renders the compact console view. Each finished delivery becomes one line built by CompactLine,
 * a received delivery prints nothing, and every other event goes to an embedded full view. Lines
 * go through the shared OutputWriter to the view's file descriptor.
 */
#include "session/compact_view.h"

#include <fmt/format.h>

#include "base/time_text.h"
#include "console/printer.h"
#include "session/display.h"

namespace fl::session {

CompactView::CompactView(OutputWriter& writer, int fd, bool color, SensitiveList sensitive,
                         bool summary)
    : writer_(writer),
      fd_(fd),
      color_(color),
      full_(writer, fd, color, std::move(sensitive), summary) {}

std::string CompactLine(bool color, std::chrono::system_clock::time_point t,
                        const wire::RelayRequest& d, const forward::ForwardResult& r,
                        std::string_view routed_target) {
  console::Block b(color);
  b.Plain(FormatLocalClockMillis(t));
  b.Plain("  ");
  // A request without a method is shown as GET.
  b.Plain(d.method.empty() ? std::string_view("GET") : std::string_view(d.method));
  b.Plain("  ");
  // A routed delivery shows where it was sent instead of its path and query.
  b.Plain(routed_target.empty() ? FormatPathWithQuery(d.path, d.query)
                                : std::string(routed_target));
  b.Plain("  →  ");
  if (r.failure) {
    // The code alone; the cause is for the full view.
    b.InStyle(console::Style::kRed, forward::CodeName(r.failure->code));
  } else {
    const std::string_view reason = StatusText(r.status);
    const std::string status =
        reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, reason);
    // Compared as an unsigned distance so that negative statuses fall into
    // the last band.
    const uint64_t u = static_cast<uint64_t>(r.status);
    // Example: 404 gives u - 400 = 4, under 100, so yellow. 150 and 0 wrap to huge distances in
    // every band and end red.
    const console::Style band = u - 200 < 100   ? console::Style::kGreen
                                : u - 300 < 100 ? console::Style::kCyan
                                : u - 400 < 100 ? console::Style::kYellow
                                                : console::Style::kRed;
    b.InStyle(band, status);
  }
  b.Plain(fmt::format("  {}ms  ", r.duration_ms));
  b.Line(d.request_id);
  return b.str();
}

void CompactView::OnEvent(const Event& e) {
  // A delivery prints only when it finishes, as one line; the full view never sees the received
  // event.
  if (std::holds_alternative<DeliveryReceived>(e.body)) return;
  if (const auto* f = std::get_if<DeliveryFinished>(&e.body)) {
    const Delivery& d = *f->delivery;
    writer_.Push(fd_, CompactLine(color_, e.time, *d.request, *f->result,
                                  d.routed ? std::string_view(d.target) : std::string_view()));
    return;
  }
  full_.OnEvent(e);
}

}  // namespace fl::session
