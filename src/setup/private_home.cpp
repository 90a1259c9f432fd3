#include "setup/private_home.h"

#include "home/paths.h"
#include "util/file.h"

namespace corvane {

Result<std::vector<std::string>> MakeHomePrivate() {
  auto dirs = CorvaneDirectories();
  if (!dirs.ok()) return dirs.error();
  auto files = PrivateConfigFiles();
  if (!files.ok()) return files.error();

  std::vector<std::string> changed;
  auto restrict = [&](const std::string& path, mode_t allowed) -> Status {
    auto done = RestrictMode(path, allowed);
    if (!done.ok()) return Error::Wrap("failed to make " + path + " private", done.error());
    if (done.value()) changed.push_back(path);
    return Status::Ok();
  };
  for (const auto& dir : dirs.value()) {
    if (Status st = restrict(dir, kHomeDirMode); !st.ok()) return st.error();
  }
  for (const auto& file : files.value()) {
    if (Status st = restrict(file, kHomeFileMode); !st.ok()) return st.error();
  }
  return changed;
}

}  // namespace corvane
