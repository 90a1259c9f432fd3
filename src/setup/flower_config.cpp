/*
 * Edits the text of a Flower config.toml without reformatting it. SetSuperlink scans the text into
 * lines, walks them once to find the tables and the default key and to refuse layouts it cannot
 * edit, decides what has to change, and then copies the lines out with the new ones swapped in or
 * added. The file itself is neither read nor written here: FlowerConfigPath names it, and the new
 * text goes back in the SuperlinkEdit.
 */
#include "setup/flower_config.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/path.h"
#include "util/toml.h"

namespace corvane::setup {
namespace {

using toml::Line;

bool IsHeader(const Line& l) {
  return l.kind == Line::Kind::kTable || l.kind == Line::Kind::kArrayTable;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// CRLF is tested first because such a line ends in \n too. The fallback serves a last line that
// has no break.
std::string Eol(const std::string& lineText, const std::string& fallback) {
  if (lineText.size() >= 2 && lineText.compare(lineText.size() - 2, 2, "\r\n") == 0) return "\r\n";
  if (!lineText.empty() && lineText.back() == '\n') return "\n";
  return fallback;
}

}  // namespace

Result<std::string> FlowerConfigPath() {
  const char* flwrHome = std::getenv("FLWR_HOME");
  if (flwrHome != nullptr && *flwrHome != '\0') return JoinPath({flwrHome, "config.toml"});
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error("failed to find the Flower configuration: neither FLWR_HOME nor HOME is set");
  }
  return JoinPath({home, ".flwr", "config.toml"});
}

Result<SuperlinkEdit> SetSuperlink(std::string_view config, const std::string& name,
                                   const std::vector<std::string>& entry, bool makeDefault) {
  auto scanned = toml::Scan(config);
  if (!scanned.ok()) return scanned.error();
  const std::vector<Line>& lines = scanned.value();
  const std::vector<std::string> superPath = {"superlink"};
  const std::vector<std::string> entryPath = {"superlink", name};

  // Line breaks as the file has them, so an added line looks like its
  // neighbours.
  std::string eol = "\n";
  if (!lines.empty()) eol = Eol(lines.front().text, "\n");

  // Where [superlink], its default, the entry and the first table of the
  // superlink family are.
  const size_t none = lines.size();
  size_t superHeader = none, defaultLine = none, entryHeader = none, firstFamily = none;
  const std::vector<std::string>* table = nullptr;  // null: the root table
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (IsHeader(l)) {
      table = &l.path;
      if (l.path.front() == "superlink" && firstFamily == none) firstFamily = i;
      if (l.path == superPath || l.path == entryPath) {
        if (l.kind == Line::Kind::kArrayTable) {
          return Error(fmt::format("line {}: [[{}]] is an array of tables, not a SuperLink", i + 1,
                                   fmt::join(l.path, ".")));
        }
        size_t& at = l.path == superPath ? superHeader : entryHeader;
        if (at != none) {
          return Error(fmt::format("line {}: table [{}] is defined a second time", i + 1,
                                   fmt::join(l.path, ".")));
        }
        at = i;
      }
      continue;
    }
    if (l.kind != Line::Kind::kKeyValue) continue;
    // Catches both superlink.x = ... and superlink = {...} in the root table. TOML does not let a
    // [superlink] header reopen a table made that way, so adding one would break the file.
    if (table == nullptr && l.path.front() == "superlink") {
      return Error(fmt::format(
          "line {}: superlink is set with a dotted key; write it as [superlink] tables", i + 1));
    }
    if (table != nullptr && *table == superPath) {
      if (l.path.front() == name) {
        return Error(
            fmt::format("line {}: SuperLink \"{}\" is set inside [superlink]; move it to its own "
                        "[superlink.{}] table or remove it",
                        i + 1, name, name));
      }
      if (l.path.size() == 1 && l.path.front() == "default") defaultLine = i;
    }
  }

  SuperlinkEdit edit;

  // The entry's own lines; comments and blank lines after its last key stay,
  // as they usually introduce the next table.
  std::string wanted = fmt::format("[superlink.{}]{}", name, eol);
  for (const auto& e : entry) wanted += e + eol;
  size_t entryEnd = none, tailStart = none;
  if (entryHeader != none) {
    entryEnd = entryHeader + 1;
    while (entryEnd < lines.size() && !IsHeader(lines[entryEnd])) ++entryEnd;
    tailStart = entryEnd;
    while (tailStart > entryHeader + 1 && lines[tailStart - 1].kind == Line::Kind::kBlank) {
      --tailStart;
    }
    std::string current;
    for (size_t i = entryHeader; i < tailStart; ++i) current += lines[i].text;
    // Compared byte for byte, so other spacing, another key order or a comment between the keys
    // also counts as a change and gets the table rewritten.
    edit.tableChanged = current != wanted;
  } else {
    edit.tableChanged = edit.tableAdded = true;
  }

  std::string currentDefault;
  // A default that StringValue cannot read, or an empty one, counts as not set, and its line is
  // then overwritten rather than joined by a second default key.
  const bool hasDefault = defaultLine != none &&
                          toml::StringValue(lines[defaultLine].value, &currentDefault) &&
                          !currentDefault.empty();
  const std::string defaultText = "default = " + toml::Quote(name);
  // Example for the name "hpc": with a default of "local", makeDefault replaces it, and without
  // makeDefault it stays and is reported in otherDefault. If the default is "hpc" already, neither
  // happens.
  const bool wantDefault = (makeDefault || !hasDefault) && currentDefault != name;
  if (!wantDefault && currentDefault != name) edit.otherDefault = currentDefault;
  edit.defaultChanged = wantDefault;

  std::string& out = edit.text;
  // Only the file's last line can lack its line break; whatever follows it
  // needs one first.
  auto endLine = [&] {
    if (!out.empty() && out.back() != '\n') out += eol;
  };
  const std::string superBlock = "[superlink]" + eol + defaultText + eol + eol;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (wantDefault && superHeader == none && i == firstFamily) out += superBlock;
    if (i == entryHeader && edit.tableChanged) {
      out += wanted;
      // The loop's ++i then goes on at tailStart. That is at least entryHeader + 1, so the step
      // back cannot underflow or repeat the header.
      i = tailStart - 1;
      continue;
    }
    if (wantDefault && i == defaultLine) {
      out += defaultText + Eol(lines[i].text, "");
      continue;
    }
    out += lines[i].text;
    // Straight below the header, so the key still belongs to [superlink] and not to a table that
    // follows it.
    if (wantDefault && i == superHeader && defaultLine == none) {
      endLine();
      out += defaultText + eol;
    }
  }
  if (entryHeader == none) {
    // Text ending in "x\n" gets one more break here, text ending in "x\n\n" gets none, and an
    // empty file starts directly with the new table.
    endLine();
    // One blank line between tables.
    if (!out.empty() && !EndsWith(out, eol + eol)) out += eol;
    if (wantDefault && superHeader == none && firstFamily == none) out += superBlock;
    out += wanted;
  }
  return edit;
}

}  // namespace corvane::setup
