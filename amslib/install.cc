#include "amslib/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "machine/paths.h"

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

  std::filesystem::path folder = AlertLibraryFolder();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    ::close(source);
    return Fail(error, "cannot make " + folder.string() + ": " + Reason());
  }
  struct stat folder_status {};
  if (::lstat(folder.c_str(), &folder_status) != 0 || !S_ISDIR(folder_status.st_mode) ||
      (folder_status.st_uid != ::geteuid() && folder_status.st_uid != 0)) {
    ::close(source);
    return Fail(error, folder.string() + " is not a folder of this user's");
  }
  if ((folder_status.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::chmod(folder.c_str(), folder_status.st_mode & 0755) != 0) {
    ::close(source);
    return Fail(error, "cannot close " + folder.string() + " to others: " + Reason());
  }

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
    for (ssize_t done = 0; done < got && ok;) {
      ssize_t put = ::write(target, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      if (ok) done += put;
    }
    if (!ok) break;
  }
  std::string reason = ok ? "" : Reason();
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
