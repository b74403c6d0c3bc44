// Run-time loading of libraries over dlopen, looking only in the machine's library folder.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "machine/paths.h"
#include "win32/src/library_loader.h"

namespace win32 {
namespace {

// Every module handed out, with how many loads it still has to be freed for.
std::mutex modules_mutex;
std::map<void*, int>& Modules() {
  static auto* modules = new std::map<void*, int>;
  return *modules;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > NAME_MAX) return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos;
}

// Windows' rule: no extension means ".dll"; a trailing dot means no extension at all.
std::string FileNameOf(std::string_view name) {
  if (name.back() == '.') return std::string(name.substr(0, name.size() - 1));
  if (name.find('.') == std::string_view::npos) return std::string(name) + ".dll";
  return std::string(name);
}

// Only this user or root may own what gets loaded, and nobody else may change it.
bool Trusted(const struct stat& status) {
  bool owner = status.st_uid == ::geteuid() || status.st_uid == 0;
  return owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

HMODULE Fail(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// The folder's entry whose name equals name but for letter case, when there is exactly one.
std::optional<std::string> FindIgnoringCase(int folder_fd, const std::string& name) {
  int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return std::nullopt;
  }
  std::optional<std::string> found;
  int matches = 0;
  while (struct dirent* entry = ::readdir(listing)) {
    if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
      found = entry->d_name;
      ++matches;
    }
  }
  ::closedir(listing);
  if (matches != 1) return std::nullopt;
  return found;
}

}  // namespace

HMODULE LoadLibraryFromFolder(const std::filesystem::path& folder, LPCSTR file_name) {
  if (file_name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string_view requested(file_name);
  if (!ValidName(requested)) return Fail(ERROR_INVALID_NAME);
  std::string name = FileNameOf(requested);
  if (!ValidName(name)) return Fail(ERROR_INVALID_NAME);

  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() < 0) {
    return Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED);
  }
  struct stat folder_status {};
  if (::fstat(folder_fd.get(), &folder_status) != 0 || !Trusted(folder_status)) {
    return Fail(ERROR_ACCESS_DENIED);
  }

  int fd = ::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (std::optional<std::string> other = FindIgnoringCase(folder_fd.get(), name)) {
      name = *other;
      fd = ::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      errno = ENOENT;
    }
  }
  if (fd < 0) return Fail(errno == ENOENT ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED);
  FileDescriptor file_fd(fd);
  struct stat file_status {};
  if (::fstat(file_fd.get(), &file_status) != 0 || !S_ISREG(file_status.st_mode) ||
      !Trusted(file_status)) {
    return Fail(ERROR_ACCESS_DENIED);
  }

  // The folder admits no one else's changes, so the file checked is the file loaded.
  std::filesystem::path path = folder / name;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
  std::lock_guard<std::mutex> lock(modules_mutex);
  ++Modules()[handle];
  return static_cast<HMODULE>(handle);
}

}  // namespace win32

namespace {

bool KnownModule(HMODULE module) {
  std::lock_guard<std::mutex> lock(win32::modules_mutex);
  return win32::Modules().count(module) != 0;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR file_name) {
  if (file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A name carrying a path would let the caller's input pick the folder: refuse it before
  // anything else is looked at.
  if (!win32::ValidName(file_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const std::filesystem::path folder = machine::LibraryFolder();
  HMODULE module = win32::LoadLibraryFromFolder(folder, file_name);
  if (module == nullptr) {
    // Windows says nothing of a library that is not there; its callers often say nothing
    // either and run on without it. The log says it once per name and process.
    const DWORD error = GetLastError();
    static std::mutex told_mutex;
    // Never destroyed: the inventory thread may still load a library while the process exits.
    static auto* told = new std::set<std::string>;
    std::lock_guard hold(told_mutex);
    if (told->insert(file_name).second) {
      ntorsa::log::Warning(std::string("win32: LoadLibraryA: ") + file_name +
                               " is not loaded from " + folder.string() + " (error " +
                               std::to_string(error) + ")",
                           {{"LIBRARY", file_name}, {"ERROR", std::to_string(error)}});
    }
    SetLastError(error);
  }
  return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name) {
  if (module == nullptr || !KnownModule(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Ordinals (names below 64 Ki) have no meaning here.
  if (reinterpret_cast<std::uintptr_t>(proc_name) <= 0xFFFF) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = ::dlsym(module, proc_name);
  // dlsym also finds what the library's own dependencies define; Windows finds only the
  // module's exports.
  struct link_map* module_map = nullptr;
  struct link_map* symbol_map = nullptr;
  Dl_info info{};
  if (symbol == nullptr || ::dlinfo(module, RTLD_DI_LINKMAP, &module_map) != 0 ||
      ::dladdr1(symbol, &info, reinterpret_cast<void**>(&symbol_map), RTLD_DL_LINKMAP) == 0 ||
      symbol_map != module_map) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  {
    std::lock_guard<std::mutex> lock(win32::modules_mutex);
    auto found = win32::Modules().find(module);
    if (module == nullptr || found == win32::Modules().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--found->second == 0) win32::Modules().erase(found);
  }
  ::dlclose(module);
  return TRUE;
}
