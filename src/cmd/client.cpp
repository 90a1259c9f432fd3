// The client commands' wiring: spin, status, down, scale, monitor and logs, each
// an option set handed to client/, which talks to a running `corvane start`.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "api/wire.h"
#include "client/commands.h"
#include "client/logs.h"
#include "client/session.h"
#include "cmd/root.h"
#include "cmd/spin_flags.h"
#include "util/logger.h"
#include "util/result.h"
#include "util/timestamp.h"

namespace corvane::cmd {
namespace {

using client::ClientOptions;
using client::Log;
using client::LogsOptions;

// Appended to each client command's own details, hence the two newlines at the start: they end the
// details and leave an empty line between. The defaults named here repeat what the session code
// does, so a change there has to be made here as well.
const char* const kConnectionHelp =
    "\n\nThe control server is --server, else $CORVANE_SERVER, else the local server's socket\n"
    "$HOME/.corvane/run/api.sock when it exists, else https://127.0.0.1:8080. An https\n"
    "server must prove itself with $HOME/.corvane/config/tls/ca.crt ($CORVANE_API_CA) before\n"
    "the token is sent; http:// is refused unless CORVANE_ALLOW_HTTP=1.\n"
    "The API token is $CORVANE_API_TOKEN, else the first line of "
    "$HOME/.corvane/config/api_token.\n"
    "--json prints the server's reply as it came. Exit status 1 on an error reply or when the\n"
    "server cannot be reached.";

// The action's failure goes to standard error and ends the process with 1.
std::function<void()> Action(std::function<Status()> run) {
  // Wraps a command that returns a Status into the callback CLI11 wants, which returns nothing.
  // Success returns quietly to the parser; a failure can't be returned that way, so it is logged
  // and the process ends here.
  return [run = std::move(run)] {
    Status st = run();
    if (st.ok()) return;
    // The message may quote the server (a refusal, a reply that is no JSON).
    Log().Error("{}", EscapeForTerminal(st.message()));
    std::exit(1);
  };
}

// Adds what the client commands share: the help text, --server and --json. CLI11 keeps references
// to the fields behind `options` and writes to them while parsing, so the caller must keep the
// struct alive until then; each block below does so by capturing its shared_ptr in the callback.
CLI::App* AddClientCommand(CLI::App& root, const char* name, const char* summary,
                           const std::string& details, ClientOptions* options) {
  CLI::App* cmd = root.add_subcommand(name, summary);
  std::string text = std::string(summary) + ".\n" + details + kConnectionHelp;
  SetLongDescription(cmd, text.c_str());
  cmd->add_option("--server", options->server,
                  "Control server URL (default: $CORVANE_SERVER, else the local socket, else "
                  "https://127.0.0.1:8080)");
  cmd->add_flag("--json", options->json, "Print the server's JSON reply as it came");
  return cmd;
}

}  // namespace

void AttachClientCommands(CLI::App& root) {
  // Option values outlive Execute's parse through the callbacks that own them.
  {
    // Each command has its own option set, so a value parsed for one can't show up in another.
    auto options = std::make_shared<ClientOptions>();
    auto spin = std::make_shared<api::SpinRequest>();
    CLI::App* cmd = AddClientCommand(
        root, "spin", "Submit a Flower stack job to SLURM",
        "Asks the control server to submit one job: a Flower server node plus --nodes client "
        "nodes.\nEach SLURM option given becomes an #SBATCH line of the job; one not given is "
        "left to\nsbatch, which takes it from the SBATCH_* variables of `corvane start`'s "
        "environment,\nelse from the cluster's defaults.",
        options.get());
    cmd->add_option("--nodes", spin->NumNodes, "Number of client nodes")
        ->required()
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              // int32 keeps the server's count of all nodes (this plus one) in range.
              int32_t n = 0;
              auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
              // Checking where the parse stopped refuses trailing characters: "3x" yields 3 but
              // ends before the x. "2147483648" fails with an out-of-range code, and "0" parses
              // but is stopped by n >= 1.
              if (ec == std::errc() && end == value.data() + value.size() && n >= 1) return "";
              return "must be a whole number from 1 to 2147483647";
            },
            "N"));
    // The name lands in the connection options, not in the request, because the session builds the
    // request's path from it. Its form is checked when the session is opened, not by the parser.
    cmd->add_option("--name", options->stack,
                    "The stack's name (a-z, 0-9, -; at most 32), one live stack per name; "
                    "without it the stack is \"default\"");
    AddSpinOptionFlags(*cmd, spin);
    // The pointers are captured, not the values: this line runs before parsing, so the fields are
    // read only when the callback is called.
    cmd->callback(Action([options, spin] { return client::RunSpin(*options, *spin); }));
  }
  {
    auto options = std::make_shared<ClientOptions>();
    auto watch = std::make_shared<bool>(false);
    CLI::App* cmd = AddClientCommand(
        root, "status", "Show the current Flower stack",
        "With NAME, that stack; without it, a table of every stack when there are named ones, "
        "else the default stack.\nWith --watch, refreshes every 2 seconds until the stack runs "
        "(exit 0) or is gone (exit 1).",
        options.get());
    // Not required: left out, the name stays empty, which RunStatus gets as it is.
    cmd->add_option("stack", options->stack, "A stack's name");
    cmd->add_flag("-w,--watch", *watch, "Refresh until the stack is running, degraded or gone");
    cmd->callback(Action([options, watch] { return client::RunStatus(*options, *watch); }));
  }
  {
    auto options = std::make_shared<ClientOptions>();
    auto all = std::make_shared<bool>(false);
    CLI::App* cmd = AddClientCommand(
        root, "down", "Cancel the current Flower stack job",
        "The control server cancels the job with scancel: the default stack's, NAME's, or with "
        "--all every stack's.",
        options.get());
    auto* name = cmd->add_option("stack", options->stack, "A stack's name");
    // The two exclude each other, so `down NAME --all` is a usage error and the callback never has
    // to choose between them. With neither given, the name is empty and the default stack is
    // meant.
    cmd->add_flag("--all", *all, "Cancel every stack")->excludes(name);
    cmd->callback(Action([options, all] {
      return *all ? client::RunDownAll(*options) : client::RunDown(*options);
    }));
  }
  {
    auto options = std::make_shared<ClientOptions>();
    auto scale = std::make_shared<api::ScaleRequest>();
    // The SLURM options are parsed into a record of their own, as AddSpinOptionFlags fills a
    // SpinRequest; the callback joins it to the scale request.
    auto spin = std::make_shared<api::SpinRequest>();
    CLI::App* cmd = AddClientCommand(
        root, "scale", "Add SuperNodes to a running stack, or remove added ones",
        "NAME +K submits K more SuperNodes for the stack NAME (\"default\" for the default "
        "one), each a\none-node job that starts once the stack's job runs, with the stack's "
        "SLURM options but\nfor those given here. NAME -K cancels the K newest of those added; "
        "the stack's own\nnodes are never removed. `status` counts both, `down` cancels them "
        "all.",
        options.get());
    // Positional words are taken in the order they are added, so the name has to be registered
    // before the delta: `scale default +2`. Both are required, and the default stack must be named
    // too.
    cmd->add_option("stack", options->stack, "The stack's name")->required();
    cmd->add_option("delta", scale->Delta, "+K to add K SuperNodes, -K to remove K")
        ->required()
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              int64_t n = 0;
              // from_chars takes a minus sign but no plus, so a leading "+" is skipped first: "+3"
              // is read from the "3", "-2" from its sign.
              const char* begin = value.data() + (value.starts_with('+') ? 1 : 0);
              auto [end, ec] = std::from_chars(begin, value.data() + value.size(), n);
              // Zero is refused along with malformed and out-of-range numbers, as it would neither
              // add nor remove a node.
              if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
                return "must be +K or -K, K a whole number of SuperNodes";
              }
              // CLI11 converts the string after this check, so the plain number is written back:
              // "+3" becomes "3", and "-2" stays "-2".
              value = std::to_string(n);
              return "";
            },
            "±K"));
    AddSpinOptionFlags(*cmd, spin);
    cmd->callback(Action([options, scale, spin] {
      // Works on a copy, so the parsed request stays as the parser left it while the SLURM options
      // are put in.
      api::ScaleRequest request = *scale;
      request.Options = *spin;
      return client::RunScale(*options, request);
    }));
  }
  {
    // No stack argument is registered here, so the name stays empty and the command is about the
    // default stack.
    auto options = std::make_shared<ClientOptions>();
    CLI::App* cmd = AddClientCommand(
        root, "monitor", "Show the stack with SLURM's view of nodes and jobs",
        "Prints the stack summary, then sinfo, squeue and scontrol as the server ran them.",
        options.get());
    cmd->callback(Action([options] { return client::RunMonitor(*options); }));
  }
  {
    auto options = std::make_shared<ClientOptions>();
    // Holds only what is special to logs; the stack's name and --json stay in the connection
    // options, and RunLogs gets both sets.
    auto logs = std::make_shared<LogsOptions>();
    CLI::App* cmd = AddClientCommand(
        root, "logs", "Print the current stack job's output",
        "Reads $HOME/.corvane/logs/flower-stack-<job>.out (.err with --err), which the job "
        "writes on the shared home, or with --node HOST that node's log, "
        "$HOME/.corvane/logs/flower-stack-<job>/HOST.log (its agent's and Flower's output)."
        "\nWith --follow, keeps printing what is appended until "
        "interrupted or the stack is gone.\nWith --json, prints the file's bytes and nothing "
        "else.",
        options.get());
    cmd->add_option("stack", options->stack, "A stack's name (without it, the default one)");
    cmd->add_flag("-f,--follow", logs->follow, "Keep printing appended output");
    cmd->add_flag("--err", logs->err, "The job's error file instead of its output");
    cmd->add_option("--node", logs->node, "One node's log, by its host name (see status)");
    cmd->callback(Action([options, logs] { return client::RunLogs(*options, *logs); }));
  }
}

}  // namespace corvane::cmd
