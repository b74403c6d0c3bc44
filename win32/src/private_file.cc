#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errno_map.h"
#include "win32/platform.h"

namespace win32 {

bool MayReach(unsigned owner_uid, unsigned our_uid) { return our_uid == 0 || owner_uid == our_uid; }

namespace {

// Another user's file, or one others may write, is not ours to trust: it could name the
// program that svcctl starts.
DWORD CheckOwnership(const struct stat& status) {
  if (!MayReach(status.st_uid, ::geteuid())) return ERROR_ACCESS_DENIED;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD CheckStateDirectory() {
  struct stat status {};
  if (::stat(StateDirectory().c_str(), &status) != 0) return ErrorFromErrno(errno);
  if (!S_ISDIR(status.st_mode)) return ERROR_PATH_NOT_FOUND;
  return CheckOwnership(status);
}

DWORD OpenPrivateFile(const std::filesystem::path& path, int flags, int* fd) {
  if (DWORD error = CheckStateDirectory(); error != ERROR_SUCCESS) return error;
  int opened = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (opened < 0) return ErrorFromErrno(errno);
  struct stat status {};
  if (::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(opened);
    return ERROR_ACCESS_DENIED;
  }
  if (DWORD error = CheckOwnership(status); error != ERROR_SUCCESS) {
    ::close(opened);
    return error;
  }
  *fd = opened;
  return ERROR_SUCCESS;
}

DWORD ReadPrivateFile(const std::filesystem::path& path, std::string* content) {
  content->clear();
  int fd = -1;
  DWORD error = OpenPrivateFile(path, O_RDONLY, &fd);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  char chunk[8192];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = ErrorFromErrno(errno);
      break;
    }
    if (got == 0) break;
    content->append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return error;
}

namespace {

DWORD WriteAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return ErrorFromErrno(errno);
    done += static_cast<std::size_t>(wrote);
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD WritePrivateFileAtomically(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  int fd = -1;
  if (DWORD error = OpenPrivateFile(temporary, O_WRONLY | O_CREAT | O_EXCL, &fd);
      error != ERROR_SUCCESS) {
    return error;
  }
  DWORD error = WriteAll(fd, content);
  if (error == ERROR_SUCCESS && ::fsync(fd) != 0) error = ErrorFromErrno(errno);
  if (::close(fd) != 0 && error == ERROR_SUCCESS) error = ErrorFromErrno(errno);
  if (error == ERROR_SUCCESS && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = ErrorFromErrno(errno);
  }
  if (error != ERROR_SUCCESS) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself must reach the disk too.
  int directory = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return ERROR_SUCCESS;
}

}  // namespace win32
