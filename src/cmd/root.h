#pragma once

#include <CLI/CLI.hpp>

namespace corvane::cmd {

// Parses the process arguments against the command tree and runs the chosen
// action. Returns the process exit status.
int Execute(int argc, char** argv);

// Each command module attaches its command to the root before parsing.
void AttachVersion(CLI::App& root);
void AttachInit(CLI::App& root);
void AttachStart(CLI::App& root);
void AttachFlowerServer(CLI::App& root);
void AttachFlowerClient(CLI::App& root);
void AttachClientCommands(CLI::App& root);
void AttachConnect(CLI::App& root);

// Gives `cmd` a long description that its own help shows above the usage,
// while listings keep its one-line summary.
void SetLongDescription(CLI::App* cmd, const char* text);

}  // namespace corvane::cmd
