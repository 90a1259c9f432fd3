#include "cmd/root.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/buildinfo.h"

namespace corvane::cmd {
namespace {

const char* const kRootLong =
    "Corvane is a CLI tool for managing Flower-AI federated learning stacks on SLURM clusters.\n"
    "It provides simple commands to initialize environments, start API servers, and "
    "orchestrate\n"
    "distributed Flower deployments across compute nodes.";

std::map<const CLI::App*, std::string>& LongDescriptions() {
  static std::map<const CLI::App*, std::string> m;
  return m;
}

// Shows a command's long description (else its summary) above its usage.
class Formatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    auto it = LongDescriptions().find(app);
    std::string text = it != LongDescriptions().end() ? it->second : app->get_description();
    if (text.empty()) return "";
    return text + "\n\n";
  }

  // Commands by name, not in the order the code happens to attach them.
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::vector<const CLI::App*> subs = app->get_subcommands({});
    std::vector<std::string> groups;  // in the order first seen
    for (const CLI::App* sub : subs) {
      if (sub->get_name().empty() || sub->get_group().empty()) continue;
      if (std::find(groups.begin(), groups.end(), sub->get_group()) == groups.end()) {
        groups.push_back(sub->get_group());
      }
    }
    std::stable_sort(subs.begin(), subs.end(), [](const CLI::App* a, const CLI::App* b) {
      return a->get_name() < b->get_name();
    });
    std::string out;
    for (const std::string& group : groups) {
      out += "\n" + group + ":\n";
      for (const CLI::App* sub : subs) {
        if (sub->get_name().empty() || sub->get_group() != group) continue;
        out += mode == CLI::AppFormatMode::All
                   ? sub->help(sub->get_name(), CLI::AppFormatMode::Sub) + "\n"
                   : make_subcommand(sub);
      }
    }
    return out;
  }
};

void WriteOut(const std::string& s) { std::cout << s << std::flush; }

// App::help() delegates to whichever sub-command was selected; this formats
// exactly the command asked for.
std::string HelpOf(const CLI::App* cmd) {
  std::string name = cmd->get_parent() ? "corvane " + cmd->get_name() : cmd->get_name();
  return cmd->get_formatter()->make_help(cmd, name, CLI::AppFormatMode::Normal);
}

}  // namespace

void SetLongDescription(CLI::App* cmd, const char* text) { LongDescriptions()[cmd] = text; }

void AttachVersion(CLI::App& root) {
  CLI::App* versionCmd = root.add_subcommand("version", "Print the version information");
  // Positional words are accepted and ignored; unknown flags stay errors.
  static std::vector<std::string> ignoredWords;
  versionCmd->add_option("args", ignoredWords)->group("");
  versionCmd->callback([] {
    WriteOut(fmt::format("Corvane {}\nCommit: {}\nBuilt: {}\n", buildinfo::version,
                         buildinfo::commit, buildinfo::date));
  });
}

int Execute(int argc, char** argv) {
  CLI::App rootCmd("Corvane - Federated Learning orchestration on SLURM clusters", "corvane");
  rootCmd.formatter(std::make_shared<Formatter>());
  SetLongDescription(&rootCmd, kRootLong);
  rootCmd.require_subcommand(0, 1);
  rootCmd.fallthrough(false);

  AttachFlowerClient(rootCmd);
  AttachFlowerServer(rootCmd);
  AttachVersion(rootCmd);
  AttachInit(rootCmd);
  AttachStart(rootCmd);
  AttachClientCommands(rootCmd);
  AttachConnect(rootCmd);

  // "corvane help [command]" prints the help of the root or of that command.
  CLI::App* helpCmd = rootCmd.add_subcommand("help", "Help about any command");
  std::vector<std::string> help_topic;
  helpCmd->add_option("command", help_topic, "Command to show help for");
  helpCmd->callback([&] {
    const CLI::App* target = &rootCmd;
    if (!help_topic.empty()) {
      try {
        target = rootCmd.get_subcommand(help_topic.front());
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "Unknown help topic \"" << help_topic.front() << "\"\n";
        target = &rootCmd;
      }
    }
    WriteOut(HelpOf(target));
  });

  for (CLI::App* sub : rootCmd.get_subcommands({})) {
    sub->formatter(rootCmd.get_formatter());
  }

  try {
    rootCmd.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // -h/--help on the root or a command: that command's help on stdout.
    const CLI::App* target = &rootCmd;
    for (CLI::App* sub : rootCmd.get_subcommands({})) {
      if (sub->parsed()) target = sub;
    }
    WriteOut(HelpOf(target));
    return 0;
  } catch (const CLI::ParseError& e) {
    // The parser's own report, then the error once more as a plain line.
    std::cerr << "Error: " << e.what() << "\nRun with --help for more information.\n"
              << e.what() << std::endl;
    return 1;
  }
  if (rootCmd.get_subcommands().empty()) WriteOut(HelpOf(&rootCmd));
  return 0;
}

}  // namespace corvane::cmd
