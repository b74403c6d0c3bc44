/*
 * Reads and replaces files in the state directory, reporting failures as Win32 error codes. Both
 * paths open their file through OpenPrivateFile, which checks the directory before each open, so a
 * file is not touched when that check fails. Replacing goes through a temporary file that is
 * renamed into place once its content has been flushed.
 */
#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errno_map.h"
#include "settings/state_directory.h"
#include "settings/state_file.h"

namespace win32 {

DWORD CheckStateDirectory() {
  // Looked at again on every use: the directory may have been changed since start-up.
  const std::filesystem::path& state = ntorsa::settings::StateDirectory();
  struct stat status {};
  if (::stat(state.c_str(), &status) != 0) return ErrorFromErrno(errno);
  if (!S_ISDIR(status.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (!ntorsa::settings::StateDirectoryProblem(state).empty()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

DWORD OpenPrivateFile(const std::filesystem::path& path, int flags, int* fd) {
  if (DWORD error = CheckStateDirectory(); error != ERROR_SUCCESS) return error;
  std::string why;
  int opened = ntorsa::settings::OpenStateFile(path, flags, 0600, &why);
  // errno still has to be the one OpenStateFile left, so no other call may come between the open
  // and this mapping.
  if (opened < 0) {
    // A link or something other than a regular file is refused like a file of another user.
    return errno == ELOOP || errno == EINVAL ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
  }
  *fd = opened;
  return ERROR_SUCCESS;
}

DWORD ReadPrivateFile(const std::filesystem::path& path, std::string* content) {
  content->clear();
  int fd = -1;
  DWORD error = OpenPrivateFile(path, O_RDONLY, &fd);
  // A missing file is not an error here: content was cleared above and stays empty.
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) return error;
  char chunk[8192];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // On a read error content keeps the bytes read so far, so the return value must be checked
    // before content is used.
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
  // A write may take fewer bytes than asked; the loop goes on from the first byte not yet written.
  // Empty content writes nothing and succeeds.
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
  // The name extends the target's own path, which keeps both in one directory: rename cannot cross
  // file systems.
  temporary += ".tmp-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  int fd = -1;
  if (DWORD error = OpenPrivateFile(temporary, O_WRONLY | O_CREAT | O_EXCL, &fd);
      error != ERROR_SUCCESS) {
    return error;
  }
  DWORD error = WriteAll(fd, content);
  // The flush must come before the rename, or a crash could leave the final name on a file whose
  // data never reached the disk.
  if (error == ERROR_SUCCESS && ::fsync(fd) != 0) error = ErrorFromErrno(errno);
  // The descriptor is closed even after a failure, but an earlier error is the one kept.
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
