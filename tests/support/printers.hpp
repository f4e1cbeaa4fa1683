// How failed expectations show the core's progress messages. GoogleTest
// finds a PrintTo in the namespace of the type it prints.
#pragma once

#include <ostream>

#include "lib/network/download.hpp"
#include "lib/tools/tool_install.hpp"

namespace rux {

void PrintTo(const DownloadProgress& p, std::ostream* os);
void PrintTo(const ToolInstallStatus& s, std::ostream* os);

}  // namespace rux
