#include <iostream>
#include <string>
#include <vector>

#include "app/build_info.h"
#include "app/entry.h"
#include "app/flags.h"
#include "app/mount_entry.h"

int main(int argc, char** argv) {
  using namespace veskfs;
  std::vector<std::string> args(argv, argv + argc);
  std::string version =
      VersionText({VESKFS_VERSION, COMMIT_ID, BUILD_TIME, TOOLCHAIN_NAME, TOOLCHAIN_VERSION});
  return RunMain(args, version, {MountEntry, UpdateEntry}, std::cout, std::cerr);
}
