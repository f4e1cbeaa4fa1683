/*
 * Prints both message types as the text their debug_form() gives.
 */
#include "support/printers.hpp"

namespace rux {

void PrintTo(const DownloadProgress& p, std::ostream* os) { *os << p.debug_form(); }
void PrintTo(const ToolInstallStatus& s, std::ostream* os) { *os << s.debug_form(); }

}  // namespace rux
