#pragma once
#include <vector>

#include "web/server.h"

namespace sim::web {

// The page's files, bundled at build time and compiled into the program, so the
// bench works with no network and from any directory.
const std::vector<Asset>& page_assets();

}  // namespace sim::web
