// The node agents' subcommands, `corvane flowerserver` and `corvane
// flowerclient`: each runs agent/'s routine with its node kind's row.
#include <string>
#include <vector>

#include "agent/run.h"
#include "cmd/root.h"

namespace corvane::cmd {
namespace {

void Attach(CLI::App& root, const agent::AgentRow& row) {
  CLI::App* cmd = root.add_subcommand(row.command, row.summary);
  SetLongDescription(cmd, row.description);
  // Positional words are accepted and ignored; unknown flags stay errors.
  static std::vector<std::string> ignoredWords;
  cmd->add_option("args", ignoredWords)->group("");
  cmd->callback([&row] { agent::RunAgent(row); });
}

}  // namespace

void AttachFlowerServer(CLI::App& root) { Attach(root, agent::kServerAgent); }
void AttachFlowerClient(CLI::App& root) { Attach(root, agent::kClientAgent); }

}  // namespace corvane::cmd
