// amslib-install: puts the alert library into the machine's library folder.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "amslib/install.h"
#include "cli/cli.h"
#include "settings/state_directory.h"

namespace {

constexpr const char* kDescription =
    "Installs the alert library as \"amslib.dll\" in the machine's library folder\n"
    "(<state>/lib), the only place the service loads it from.";

// Statuses 0 and 1 are returned by main itself; 2 can only arrive through what cli::Parse returns.
constexpr const char* kFooter =
    "\n"
    "Environment:\n"
    "  NTORSA_STATE_DIR  the state directory (default $XDG_STATE_HOME/ntorsa,\n"
    "                    else ~/.local/state/ntorsa); it must belong to you and be closed\n"
    "                    to others\n"
    "\n"
    "Exit status: 0 when installed; 1 when it could not be (the message names the path);\n"
    "2 for a command line that cannot be used.";

// Works from the running program's own location, not the current directory: /x/bin/amslib-install
// leads to /x/lib/amslib.dll. Where the build defines an installed location, that is used only if
// the first path does not exist. The result may itself be missing; that is left to
// InstallAlertLibrary.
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
  CLI::App app(kDescription, "amslib-install");
  app.footer(kFooter);
  ntorsa::cli::AddVersion(app, "amslib-install");
  std::string library;
  app.add_option("LIBRARY", library,
                 "the library to install (default: the amslib.dll built next to this program, "
                 "../lib/amslib.dll, else the installed one, ../lib/<arch>/ntorsa/amslib.dll)");
  // A value here is the exit status of a run the command line has already settled, so such a run
  // never reaches the state directory check. library is filled in by this call and must not be
  // read earlier.
  if (std::optional<int> ended = ntorsa::cli::Parse(app, argc, argv)) return *ended;

  // An empty text means the directory is accepted. Checking first means a refused directory is
  // reported before any library is looked for.
  if (const std::string& refusal = ntorsa::settings::StateDirectoryRefusal(); !refusal.empty()) {
    std::cerr << "amslib-install: " << refusal << "\n";
    return 1;
  }
  std::filesystem::path from = library.empty() ? BuiltLibrary() : std::filesystem::path(library);
  std::string error;
  if (InstallAlertLibrary(from, &error) != 0) {
    std::cerr << "amslib-install: " << error << "\n";
    return 1;
  }
  std::cout << "installed " << (AlertLibraryFolder() / "amslib.dll").string() << "\n";
  return 0;
}
