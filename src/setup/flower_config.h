#pragma once

// The user's Flower configuration (config.toml, Flower 1.26 and later): named
// SuperLink connections as [superlink.<name>] tables, and the one `flwr`
// uses when none is named in [superlink] as `default = "<name>"`.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::setup {

// $FLWR_HOME/config.toml when FLWR_HOME is set and not empty, else
// $HOME/.flwr/config.toml, as flwr itself looks for it.
Result<std::string> FlowerConfigPath();

struct SuperlinkEdit {
  std::string text;           // the whole new file
  bool tableChanged = false;  // [superlink.<name>] was added or rewritten
  bool tableAdded = false;
  bool defaultChanged = false;
  std::string otherDefault;  // the default left in place, when not <name>
};

// Makes [superlink.<name>] hold exactly `entry` (lines of "key = value",
// without line breaks), keeping every other line of `config` byte for byte.
// <name> becomes the default when no default is set, or always with
// `makeDefault`. Fails on a file it cannot read line by line and on one that
// defines the entry or [superlink] with dotted keys or inline tables, which
// it would have to rewrite.
Result<SuperlinkEdit> SetSuperlink(std::string_view config, const std::string& name,
                                   const std::vector<std::string>& entry, bool makeDefault);

}  // namespace corvane::setup
