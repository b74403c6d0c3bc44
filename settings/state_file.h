// Files and folders of the state directory, opened without following symbolic links: a link
// planted there by someone else must not make a program create, truncate or chmod a file
// elsewhere. Every refusal comes with a message that names the path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace ntorsa::settings {

// Opens a file for `flags` (open(2) flags; O_NOFOLLOW and O_CLOEXEC are added; a new file gets
// `mode`). Refused: a folder that does not meet the state-directory rule, a symbolic link, a
// file that is not a regular file, one owned by another user or writable by group or others.
// The descriptor, or -1 with errno set (ELOOP for a link, EACCES for a refused owner or mode,
// the call's own errno otherwise) and the message in *why.
int OpenStateFile(const std::filesystem::path& path, int flags, mode_t mode, std::string* why);

// For a file that another library opens by name (SQLite's -wal and -shm files): true when it is
// missing, or a regular file of this user's that no one else may write; otherwise false with
// the message in *why.
bool CheckStateFile(const std::filesystem::path& path, std::string* why);

// Makes the folder root/relative (each missing step with `mode`) or takes the one that is
// there: root must meet the state-directory rule, and no step below it may be a symbolic link,
// belong to another user or be writable by others. The folder, or an empty path with the
// message in *why.
std::filesystem::path MakeStateFolder(const std::filesystem::path& root,
                                      const std::filesystem::path& relative, mode_t mode,
                                      std::string* why);

}  // namespace ntorsa::settings
