/*
 * Checks the table of spin options by walking it, so that a new row is tested without a new test.
 * For each row a sample value is parsed as a command-line flag into a SpinRequest, encoded to
 * JSON, decoded again and turned into sbatch options. Two further tests feed bad values to the
 * JSON decoder and to the flags, which must both turn them down, so a user hears of a mistake
 * before a request is sent.
 */
#include "api/spin_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "cmd/spin_flags.h"
#include "slurm/jobscript.h"

namespace corvane {
namespace {

// A value each kind of option accepts, as the command line and JSON spell it.
struct Sample {
  std::string cli;
  json::Value json;
};

// The value must differ from an option that was not given, or the encoder could leave it out
// unnoticed. A switch has no text because its flag takes no argument.
Sample SampleFor(const api::SpinOption& o) {
  switch (o.kind) {
    case api::SpinOption::Kind::kText:
      return {"value-7", "value-7"};
    case api::SpinOption::Kind::kCount:
      return {"7", 7};
    case api::SpinOption::Kind::kSwitch:
      return {"", true};
    case api::SpinOption::Kind::kDuration:
      return {"7m", "7m"};
  }
  // A kind without a case above ends here with a null JSON value, and the comparison with the
  // encoded request then fails.
  return {};
}

// Every row, whatever it is, travels the same way: flag -> request -> JSON ->
// request -> sbatch line. A row added without its encoding, decoding or
// sbatch spelling fails here.
TEST(SpinOptions, EveryRowGoesFromFlagToJsonToSbatch) {
  for (const api::SpinOption& o : api::SpinOptions()) {
    SCOPED_TRACE(o.json_key);
    const Sample sample = SampleFor(o);

    CLI::App app;
    auto spin = std::make_shared<api::SpinRequest>();
    cmd::AddSpinOptionFlags(app, spin);
    // CLI11 takes the arguments last first.
    std::vector<std::string> argv;
    // The value is pushed before its flag because of that order: the vector holds 7, then
    // --gpus-per-node.
    if (!sample.cli.empty()) argv.push_back(sample.cli);
    argv.push_back(o.cli_flag);
    ASSERT_NO_THROW(app.parse(argv));

    const json::Value encoded = spin->ToJSON();
    ASSERT_TRUE(encoded.contains(o.json_key)) << encoded.dump();
    EXPECT_EQ(encoded[o.json_key], sample.json);
    EXPECT_EQ(encoded.size(), 2u) << "only num_nodes and the option: " << encoded.dump();

    auto decoded = api::SpinRequest::FromJSON(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(decoded->ToJSON(), encoded);

    const auto sbatch = slurm::SbatchOptions(decoded.value());
    // A row with an empty sbatch_name has no line of the plain name=value form, so nothing is
    // looked for. For a GPU count the line is --gpus-per-node=7.
    if (*o.sbatch_name != '\0') {
      const std::string line = fmt::format("--{}={}", o.sbatch_name, sample.cli);
      EXPECT_NE(std::find(sbatch.begin(), sbatch.end(), line), sbatch.end())
          << fmt::format("{}", fmt::join(sbatch, " "));
    }
  }
}

// Each error is matched as a part of the message, and names the field at fault. The upper bound on
// stop_before works on seconds: 19h is 68400, above 65535, while 18h would be 64800.
TEST(SpinOptions, ValuesThatCannotStandInTheJobScriptAreRefused) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"partition":"debug --wrap=x"})", "field partition: holds a blank"},
      {R"({"account":"a\nb"})", "field account: holds a blank"},
      {R"({"qos":"a\u007fb"})", "field qos: holds a blank"},
      {R"({"gpus_per_node":-1})", "field gpus_per_node: below 0"},
      {R"({"cpus_per_task":0})", "field cpus_per_task: below 1"},
      {R"({"pending_timeout":"soon"})", "field pending_timeout: not a duration"},
      // sbatch takes a signal's lead in whole seconds, 1 to 65535.
      {R"({"stop_before":"0s"})", "field stop_before: "},
      {R"({"stop_before":"19h"})", "field stop_before: above 65535s"},
      {R"({"requeue":-1})", "field requeue: below 0"},
      {R"({"exclusive":"yes"})", "exclusive"},
      {R"({"gpus_per_node":1.5})", "gpus_per_node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = api::SpinRequest::FromJSON(json::Value::parse(c.json));
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.message().find(c.error), std::string::npos) << decoded.message();
  }
}

TEST(SpinOptions, TheCommandLineRefusesWhatTheServerWould) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--gpus-per-node", "-1"},
                                               {"--cpus-per-task", "0"},
                                               {"--pending-timeout", "soon"},
                                               {"--stop-before", "0"},
                                               {"--requeue", "-2"}}) {
    SCOPED_TRACE(args[0]);
    CLI::App app;
    auto spin = std::make_shared<api::SpinRequest>();
    cmd::AddSpinOptionFlags(app, spin);
    std::vector<std::string> argv(args.rbegin(), args.rend());
    // The exception type matters: an unknown flag would throw another one, so this shows that the
    // flag exists and its value was refused.
    EXPECT_THROW(app.parse(argv), CLI::ValidationError);
  }
}

}  // namespace
}  // namespace corvane
