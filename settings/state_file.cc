/*
 * Opens, examines and creates entries of the state directory, applying one shared set of checks to
 * whatever is already there. Opening and folder making first require the containing directory to
 * meet the state-directory rule; the check by name looks at the entry alone. Links are detected
 * rather than followed, through O_NOFOLLOW or lstat. Failures are explained in the caller's
 * string.
 */
#include "settings/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "settings/state_directory.h"

namespace ntorsa::settings {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so a regular file with mode 0100622 shows as 0622.
std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A refusal of an existing entry that lstat or fstat described; errno is set to match.
bool Refused(const fs::path& path, const struct stat& status, bool folder, std::string* why) {
  std::string name = path.string();
  // Links are tested first; otherwise one would fail the type test below and get a less helpful
  // message.
  if (S_ISLNK(status.st_mode)) {
    *why = name +
           " is a symbolic link: refused, the state directory is never used through links;"
           " remove the link";
    // Here and below, errno is set after the message is built, because building it may allocate
    // and change errno.
    errno = ELOOP;
    return true;
  }
  if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    *why = name + (folder ? " is not a directory: refused" : " is not a regular file: refused");
    errno = folder ? ENOTDIR : EINVAL;
    return true;
  }
  if (status.st_uid != ::geteuid()) {
    *why = name + " belongs to user " + std::to_string(status.st_uid) + ", not to this user (" +
           std::to_string(::geteuid()) + "): refused; remove it or run as its owner";
    errno = EACCES;
    return true;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = name + " may be written by others (mode " + Mode(status.st_mode) +
           "): refused; make it private with: chmod " + (folder ? "700 " : "600 ") + name;
    errno = EACCES;
    return true;
  }
  return false;
}

}  // namespace

int OpenStateFile(const fs::path& path, int flags, mode_t mode, std::string* why) {
  // A bare file name has no parent, so the current folder is the one checked.
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (std::string problem = StateDirectoryProblem(folder); !problem.empty()) {
    *why = std::move(problem);
    errno = EACCES;
    return -1;
  }
  // O_NONBLOCK keeps a FIFO planted under the name from stalling the open; cleared below.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    // Saved at once, since lstat may overwrite it.
    int error = errno;
    struct stat status {};
    // ELOOP can also come from links earlier in the path. Only when lstat shows that the name
    // itself is refused does the specific message apply; otherwise the general one follows.
    if (error == ELOOP && ::lstat(path.c_str(), &status) == 0 &&
        Refused(path, status, false, why)) {
      return -1;
    }
    *why = "cannot open " + path.string() + ": " + std::strerror(error);
    errno = error;
    return -1;
  }
  struct stat status {};
  // fstat describes the file already open, so a name swapped after the open cannot change what is
  // judged.
  if (::fstat(fd, &status) != 0 || Refused(path, status, false, why)) {
    // close may alter errno, so the cause is kept across it.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Callers that did not ask for non-blocking mode get a descriptor without it; the other status
  // flags are kept.
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool CheckStateFile(const fs::path& path, std::string* why) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // A missing file passes, because the library that opens it may still create it.
    if (errno == ENOENT) return true;
    *why = "cannot examine " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  return !Refused(path, status, false, why);
}

fs::path MakeStateFolder(const fs::path& root, const fs::path& relative, mode_t mode,
                         std::string* why) {
  if (std::string problem = StateDirectoryProblem(root); !problem.empty()) {
    *why = std::move(problem);
    return {};
  }
  fs::path folder = root;
  for (const fs::path& step : relative) {
    // Splitting "../escape" yields ".." first, which would climb out of root. An absolute path
    // yields "/", and appending that would replace root altogether.
    if (step.empty() || step == "." || step == ".." || step == "/") {
      *why = "cannot make " + (root / relative).string() + ": not a plain folder name";
      return {};
    }
    folder /= step;
    // A step just made needs no examination; only one that was already there goes on to the
    // checks. Steps made before a later failure stay in place.
    if (::mkdir(folder.c_str(), mode) == 0) continue;
    if (errno != EEXIST) {
      *why = "cannot make " + folder.string() + ": " + std::strerror(errno);
      return {};
    }
    struct stat status {};
    // lstat sees a link as a link, so the walk stops before anything is made beyond it.
    if (::lstat(folder.c_str(), &status) != 0) {
      *why = "cannot examine " + folder.string() + ": " + std::strerror(errno);
      return {};
    }
    if (Refused(folder, status, true, why)) return {};
  }
  return folder;
}

}  // namespace ntorsa::settings
