#pragma once

#include <memory>

#include <CLI/CLI.hpp>

#include "api/wire.h"

namespace corvane::cmd {

// One flag per spin option, writing into `spin`, which the command's callback
// owns with them.
void AddSpinOptionFlags(CLI::App& cmd, const std::shared_ptr<api::SpinRequest>& spin);

}  // namespace corvane::cmd
