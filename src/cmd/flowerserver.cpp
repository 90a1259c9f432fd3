#include "cmd/root.h"

namespace corvane::cmd {

void AttachFlowerServer(CLI::App& root) {
  CLI::App* flowerserverCmd =
      root.add_subcommand("flowerserver", "Start Flower server stack (superlink + superexec)");
  SetLongDescription(flowerserverCmd,
                     "Start the Flower server stack on the master node.\n"
                     "This runs superlink and superexec (serverapp plugin) and registers with the "
                     "API server.");
  flowerserverCmd->allow_extras();
  flowerserverCmd->callback([] {});
}

}  // namespace corvane::cmd
