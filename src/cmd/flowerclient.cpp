#include "cmd/root.h"

namespace corvane::cmd {

void AttachFlowerClient(CLI::App& root) {
  CLI::App* flowerclientCmd =
      root.add_subcommand("flowerclient", "Start Flower client stack (supernode + superexec)");
  SetLongDescription(flowerclientCmd,
                     "Start the Flower client stack on a worker node.\n"
                     "This runs supernode and superexec (clientapp plugin) and connects to the "
                     "server.");
  flowerclientCmd->allow_extras();
  flowerclientCmd->callback([] {});
}

void AttachClientCommands(CLI::App&) {}

}  // namespace corvane::cmd
