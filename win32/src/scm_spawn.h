// Starting a service's program the way the manager does: detached from the caller (its own
// session, reparented away from the caller), with the channel variables in its environment.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "win32/base.h"

namespace win32 {

// Runs words[0] with words as its arguments. ready_fd is left open in the new process, under
// the number its environment names. *pid receives the service process's id. Fails with the
// error of the program's exec (ERROR_FILE_NOT_FOUND for a missing program).
DWORD SpawnService(const std::vector<std::string>& words, const std::string& service_name,
                   const std::filesystem::path& channel, int ready_fd, pid_t* pid);

}  // namespace win32
