// amslib-install: puts the alert library into the machine's library folder.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "amslib/install.h"

namespace {

constexpr const char* kUsage =
    "usage: amslib-install [LIBRARY]\n"
    "\n"
    "Installs the alert library as \"amslib.dll\" in the machine's library folder\n"
    "(<state>/lib), the only place the service loads it from. LIBRARY defaults to the\n"
    "amslib.dll built next to this program (../lib/amslib.dll), else the installed\n"
    "one (/usr/lib/<arch>/ntorsa/amslib.dll beside /usr/bin).\n"
    "\n"
    "Environment:\n"
    "  NTORSA_STATE_DIR  the state directory (default $XDG_STATE_HOME/ntorsa,\n"
    "                    else ~/.local/state/ntorsa)\n";

std::filesystem::path BuiltLibrary() {
  std::error_code error;
  std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  std::filesystem::path built = bin.parent_path() / "lib" / "amslib.dll";
#ifdef NTORSA_INSTALLED_AMSLIB
  // An installed copy lives in its own folder under the library folder.
  if (!std::filesystem::exists(built, error)) return bin / NTORSA_INSTALLED_AMSLIB;
#endif
  return built;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << kUsage;
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  std::filesystem::path from = argc == 2 ? std::filesystem::path(argv[1]) : BuiltLibrary();
  std::string error;
  if (InstallAlertLibrary(from, &error) != 0) {
    std::cerr << "amslib-install: " << error << "\n";
    return 1;
  }
  std::cout << "installed " << (AlertLibraryFolder() / "amslib.dll").string() << "\n";
  return 0;
}
