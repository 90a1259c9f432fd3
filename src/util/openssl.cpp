/*
 * Runs the openssl command line through process::Run and turns a failure into one message; `args`
 * must not be empty, because that message names its first entry.
 */
#include "util/openssl.h"

#include <chrono>

#include <fmt/format.h>

#include "util/process.h"

namespace corvane {

Status RunOpenSSL(const std::string& openssl, const std::vector<std::string>& args,
                  const std::string& dir) {
  process::Options options;
  options.cwd = dir;
  options.timeout = std::chrono::seconds(60);
  process::Completed done;
  if (Status st = process::Run(openssl, args, options, &done); !st.ok()) {
    // Trailing line breaks are cut so the output ends the message neatly, and nothing is appended
    // when none is left.
    std::string text = done.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error(fmt::format("openssl {}: {}{}{}", args.front(), st.message(),
                             text.empty() ? "" : ": ", text));
  }
  return Status::Ok();
}

}  // namespace corvane
