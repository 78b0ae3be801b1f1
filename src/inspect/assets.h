// The page of the inspector: one HTML file, two scripts (the model and the
// page's code), one style sheet, hand-written (assets/) and built into the
// program.
#pragma once

#include <string>
#include <string_view>

namespace fl::inspect {

struct Asset {
  std::string_view content_type;
  std::string_view body;
};

// The built-in file served at `path` ("/app.js", "/model.js", "/app.css");
// null for any other path. The page itself is served by Page().
const Asset* FindAsset(std::string_view path);

// The page's HTML for this key: its scripts and style sheet are requested
// with the key in their URLs, as every request must carry it.
std::string Page(std::string_view key);

// The content of one file of assets/ by name ("app.js"); empty when there is
// none. Defined by the source that the build generates from assets/.
std::string_view EmbeddedFile(std::string_view name);

}  // namespace fl::inspect
