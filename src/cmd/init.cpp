#include "cmd/root.h"

namespace corvane::cmd {

void AttachInit(CLI::App& root) {
  CLI::App* initCmd = root.add_subcommand("init", "Initialize Corvane environment");
  SetLongDescription(initCmd,
                     "Initialize Corvane environment in $HOME/.corvane.\n"
                     "This will set up the directory structure, Python virtual environment, and "
                     "install required packages.\n\n"
                     "All Corvane data is stored in $HOME/.corvane to ensure compatibility with "
                     "SLURM login nodes.");
  initCmd->allow_extras();
  initCmd->callback([] {});
}

}  // namespace corvane::cmd
