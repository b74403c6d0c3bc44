// The page's static files, built into the program from tools/dmiweb/web.
#pragma once

#include <cstddef>
#include <string_view>

namespace dmiweb {

struct WebAsset {
  std::string_view path;  // "/app.js"; the page itself is "/index.html"
  std::string_view content_type;
  std::string_view body;
};

// The asset served at `path`, or nullptr.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace dmiweb
