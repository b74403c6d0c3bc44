/*
 * Copies a library file into the library folder so that the name amslib.dll passes from the old
 * file to the complete new one in one step. The source is opened and checked first, then the
 * folder, and only then is a temporary file made, filled, given its mode, synced and renamed.
 * Failures go through Fail, which turns them into a message and status 1.
 */
#include "amslib/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "machine/paths.h"
#include "settings/state_directory.h"
#include "settings/state_file.h"

namespace {

int Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return 1;
}

std::string Reason() { return std::strerror(errno); }

}  // namespace

std::filesystem::path AlertLibraryFolder() { return machine::LibraryFolder(); }

int InstallAlertLibrary(const std::filesystem::path& from_path, std::string* error) {
  int source = ::open(from_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return Fail(error, "cannot open " + from_path.string() + ": " + Reason());
  struct stat source_status {};
  if (::fstat(source, &source_status) != 0 || !S_ISREG(source_status.st_mode)) {
    ::close(source);
    return Fail(error, from_path.string() + " is not a regular file");
  }

  // The state directory must meet the one rule, and lib/ must be a folder of ours (not a
  // link) that no one else may write: the service loads what it finds there.
  std::string why;
  std::filesystem::path folder =
      ntorsa::settings::MakeStateFolder(ntorsa::settings::StateDirectory(), "lib", 0755, &why);
  if (folder.empty()) {
    ::close(source);
    return Fail(error, why);
  }

  // The temporary file sits in the target folder because rename replaces a file in one step only
  // within one file system.
  std::string temporary = (folder / ".amslib.dll.XXXXXX").string();
  std::vector<char> pattern(temporary.begin(), temporary.end());
  pattern.push_back('\0');
  int target = ::mkstemp(pattern.data());
  if (target < 0) {
    ::close(source);
    return Fail(error, "cannot write in " + folder.string() + ": " + Reason());
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    // write may take less than asked: of 65536 bytes it may take 40000, and the next round writes
    // the other 25536 from there.
    for (ssize_t done = 0; done < got && ok;) {
      ssize_t put = ::write(target, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      if (ok) done += put;
    }
    if (!ok) break;
  }
  // errno is read now, before fchmod, fsync or close can overwrite it.
  std::string reason = ok ? "" : Reason();
  // Synced before the rename, so that after a crash the final name does not lead to a file whose
  // data never reached the disk.
  ok = ok && ::fchmod(target, 0644) == 0 && ::fsync(target) == 0;
  if (reason.empty() && !ok) reason = Reason();
  ::close(source);
  ::close(target);
  std::filesystem::path installed = folder / "amslib.dll";
  if (ok && ::rename(pattern.data(), installed.c_str()) != 0) {
    ok = false;
    reason = Reason();
  }
  if (!ok) {
    ::unlink(pattern.data());
    return Fail(error, "cannot install " + installed.string() + ": " + reason);
  }
  return 0;
}
