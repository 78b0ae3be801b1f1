#include "inspect/assets.h"

namespace fl::inspect {

namespace {

// Where the page's HTML puts the key.
constexpr std::string_view kKeyMark = "{{KEY}}";

// The scripts of editing, replaying and copying a request.
const Asset* FindEditAsset(std::string_view path) {
  static const Asset kEdit{"text/javascript; charset=utf-8", EmbeddedFile("edit.js")};
  static const Asset kCurl{"text/javascript; charset=utf-8", EmbeddedFile("curl.js")};
  static const Asset kEditApp{"text/javascript; charset=utf-8", EmbeddedFile("edit_app.js")};
  if (path == "/edit.js") return &kEdit;
  if (path == "/curl.js") return &kCurl;
  if (path == "/edit_app.js") return &kEditApp;
  return nullptr;
}

}  // namespace

const Asset* FindAsset(std::string_view path) {
  static const Asset kScript{"text/javascript; charset=utf-8", EmbeddedFile("app.js")};
  static const Asset kModel{"text/javascript; charset=utf-8", EmbeddedFile("model.js")};
  static const Asset kStyle{"text/css; charset=utf-8", EmbeddedFile("app.css")};
  static const Asset kTimeline{"text/javascript; charset=utf-8", EmbeddedFile("timeline.js")};
  static const Asset kTimelineView{"text/javascript; charset=utf-8",
                                   EmbeddedFile("timeline_view.js")};
  if (path == "/app.js") return &kScript;
  if (path == "/model.js") return &kModel;
  if (path == "/timeline.js") return &kTimeline;
  if (path == "/timeline_view.js") return &kTimelineView;
  if (path == "/app.css") return &kStyle;
  if (const Asset* asset = FindEditAsset(path)) return asset;
  return nullptr;
}

std::string Page(std::string_view key) {
  const std::string_view html = EmbeddedFile("index.html");
  std::string out;
  out.reserve(html.size() + 2 * key.size());
  size_t from = 0;
  for (size_t at; (at = html.find(kKeyMark, from)) != std::string_view::npos;
       from = at + kKeyMark.size()) {
    out.append(html, from, at - from);
    out += key;  // URL-safe base64: no character needs escaping in HTML or a URL
  }
  out.append(html, from);
  return out;
}

}  // namespace fl::inspect
