// The root handler: records the view, then serves the file from the static root.
#pragma once

#include <filesystem>

#include "server/http.hpp"
#include "site/page_views.hpp"

namespace orvane::site {

[[nodiscard]] server::Handler rootHandler(PageViewLog& views, std::filesystem::path root);

}  // namespace orvane::site
