#include "cmd/root.h"

namespace corvane::cmd {

void AttachClientCommands(CLI::App&) {}

}  // namespace corvane::cmd
