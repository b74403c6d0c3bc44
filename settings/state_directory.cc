#include "settings/state_directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace ntorsa::settings {
namespace {

namespace fs = std::filesystem;

constexpr char kOwnFolder[] = "set NTORSA_STATE_DIR to a directory of your own";

// Whether a folder or link of user `owner` is this user's or root's.
bool Trusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Which step of the way to `path` another user could replace (a folder or link of theirs, or a
// folder that others may write in and that is not sticky), and so point the state directory
// anywhere, even for root; "" when none can. Links are followed, and the way to their target
// is looked at too. Steps that do not exist yet end the look: they will be made by this user.
std::string ReplaceableStep(const fs::path& path) {
  std::vector<fs::path> todo;  // the steps still to walk, last first
  fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  for (const fs::path& part : absolute.lexically_normal()) todo.insert(todo.begin(), part);
  fs::path at;
  for (int links = 0; !todo.empty();) {
    fs::path step = at / todo.back();
    todo.pop_back();
    if (step.filename() == "..") {
      at = at.parent_path();
      continue;
    }
    struct stat status {};
    if (::lstat(step.c_str(), &status) != 0) return "";
    // The state directory itself is the rule's below: its owner, its mode.
    const bool last = todo.empty() && !S_ISLNK(status.st_mode);
    if (!Trusted(status.st_uid) && !last) {
      return step.string() + " belongs to user " + std::to_string(status.st_uid);
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links > 40) return step.string() + " is a loop of symbolic links";
      std::error_code error;
      fs::path target = fs::read_symlink(step, error);
      if (error) return "";
      if (target.is_absolute()) at.clear();
      std::vector<fs::path> parts(target.begin(), target.end());
      for (auto part = parts.rbegin(); part != parts.rend(); ++part) todo.push_back(*part);
      continue;
    }
    if (S_ISDIR(status.st_mode) && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        (status.st_mode & S_ISVTX) == 0 && !last) {
      return step.string() + " may be written by others";
    }
    at = step;
  }
  return "";
}

// An empty variable counts as unset, so the search moves on to the next source.
const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The home folder the password database gives this user, when HOME is unset.
std::optional<fs::path> PasswordHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fixed size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry, so found must be tested as well. The
  // strings of the entry live in buffer, which is why the folder is copied out before returning.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  // Accounts without a home are given one that does not exist; do not make it.
  std::string home = found->pw_dir;
  if (home == "/" || home == "/nonexistent") return std::nullopt;
  return fs::path(home);
}

}  // namespace

#ifndef NTORSA_SYSTEM_STATE_DIR
#define NTORSA_SYSTEM_STATE_DIR "/var/lib/ntorsa"
#endif

fs::path SystemStateDirectory() {
  // Made anew for each caller, never a static: a static path is destroyed at exit while a
  // delivery thread may still compare against it, and a static pointer never freed is a leak
  // each time the alert library, a module that is loaded and unloaded, goes away.
  return fs::path(NTORSA_SYSTEM_STATE_DIR);
}

std::optional<StateLocation> FindStateDirectory(const fs::path& system_instance, bool privileged,
                                                std::string* why) {
  if (const char* value = Variable("NTORSA_STATE_DIR")) {
    std::error_code error;
    fs::path absolute = fs::absolute(value, error);
    return StateLocation{error ? fs::path(value) : absolute, StateOrigin::kSetting};
  }
  // The system's instance is root's (its dmisl admits root alone); anyone else keeps their own.
  std::error_code error;
  if (privileged && fs::is_directory(system_instance, error)) {
    return StateLocation{system_instance, StateOrigin::kSystem};
  }
  if (const char* xdg = Variable("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return StateLocation{fs::path(xdg) / "ntorsa", StateOrigin::kUser};
  }
  std::optional<fs::path> home;
  if (const char* value = Variable("HOME")) home = fs::path(value);
  if (!home) home = PasswordHome();
  if (!home) {
    *why = "no state directory: HOME is unset and user " + std::to_string(::geteuid()) +
           " has no home directory; " + kOwnFolder;
    return std::nullopt;
  }
  return StateLocation{*home / ".local" / "state" / "ntorsa", StateOrigin::kUser};
}

namespace {

// Root's directory, entered by a group other than root's that may not write it.
std::optional<gid_t> SharingGroup(const fs::path& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
      status.st_gid == 0 || (status.st_mode & S_IXGRP) == 0 ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  return status.st_gid;
}

bool InGroup(gid_t group) {
  if (::getegid() == group) return true;
  int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = ::getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  }
  return false;
}

}  // namespace

bool SharedWithThisProcess(const fs::path& directory) {
  std::optional<gid_t> group = SharingGroup(directory);
  return group && InGroup(*group);
}

std::optional<unsigned> SharedGroup(const fs::path& directory) {
  if (directory != SystemStateDirectory()) return std::nullopt;
  return SharingGroup(directory);
}

std::optional<fs::path> LocateStateDirectory(std::string* why) {
  std::optional<StateLocation> found =
      FindStateDirectory(SystemStateDirectory(),
                         ::geteuid() == 0 || SharedWithThisProcess(SystemStateDirectory()), why);
  if (!found) return std::nullopt;
  return std::move(found->path);
}

namespace {

StateOrigin OriginOf(const fs::path& path) {
  if (path == SystemStateDirectory()) return StateOrigin::kSystem;
  if (const char* value = Variable("NTORSA_STATE_DIR")) {
    std::error_code error;
    if (path == fs::absolute(value, error)) return StateOrigin::kSetting;
  }
  return StateOrigin::kUser;
}

}  // namespace

std::string DescribeInstance(const fs::path& path) {
  switch (OriginOf(path)) {
    case StateOrigin::kSystem:
      return "the system instance " + path.string();
    case StateOrigin::kSetting:
      return "the instance of NTORSA_STATE_DIR " + path.string();
    case StateOrigin::kUser:
      break;
  }
  return "this user's own instance " + path.string();
}

const char* InstanceKind(const fs::path& path) {
  switch (OriginOf(path)) {
    case StateOrigin::kSystem:
      return "system";
    case StateOrigin::kSetting:
      return "setting";
    case StateOrigin::kUser:
      break;
  }
  return "user";
}

std::string StateDirectoryProblem(const fs::path& path) {
  if (std::string step = ReplaceableStep(path); !step.empty()) {
    return "the state directory " + path.string() + " is refused: " + step +
           ", who could replace it and point this user's files anywhere; " + kOwnFolder;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return "cannot use the state directory " + path.string() + ": " + std::strerror(errno) + "; " +
           kOwnFolder;
  }
  if (!S_ISDIR(status.st_mode)) {
    return "the state directory " + path.string() + " is not a directory; " + kOwnFolder;
  }
  if (status.st_uid != ::geteuid()) {
    return "the state directory " + path.string() + " is refused: it belongs to user " +
           std::to_string(status.st_uid) + ", not to this user (" + std::to_string(::geteuid()) +
           "); run as its owner or " + kOwnFolder;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "the state directory " + path.string() + " is refused: others may write in it (mode " +
           mode + "); make it private with: chmod 700 " + path.string();
  }
  return "";
}

std::optional<fs::path> PrepareStateDirectory(std::string* why) {
  std::optional<fs::path> path = LocateStateDirectory(why);
  if (!path) return std::nullopt;
  // Nothing is made on a way that another user could have pointed elsewhere.
  if (std::string step = ReplaceableStep(*path); !step.empty()) {
    *why = StateDirectoryProblem(*path);
    return std::nullopt;
  }
  // Missing parents get the usual 0755 whatever the umask: one that others may write in would
  // let them replace the state directory.
  if (path->has_parent_path()) {
    fs::path made;
    for (const fs::path& part : path->parent_path()) {
      made /= part;
      if (::mkdir(made.c_str(), 0755) == 0) ::chmod(made.c_str(), 0755);
    }
  }
  if (::mkdir(path->c_str(), 0700) == 0) {
    // Owner only from the start, whatever the umask.
    ::chmod(path->c_str(), 0700);
  } else if (errno != EEXIST) {
    *why = "cannot make the state directory " + path->string() + ": " + std::strerror(errno) +
           "; " + kOwnFolder;
    return std::nullopt;
  }
  if (std::string problem = StateDirectoryProblem(*path); !problem.empty()) {
    *why = std::move(problem);
    return std::nullopt;
  }
  return path;
}

namespace {

// The refusal is empty exactly when preparation succeeded, since each failing path fills it in.
struct Prepared {
  fs::path path;
  std::string refusal;
};

const Prepared& ThisProcess() {
  // Kept for the life of the process: threads may still use it while statics are destroyed.
  static const Prepared* prepared = [] {
    auto* made = new Prepared;
    std::optional<fs::path> path = PrepareStateDirectory(&made->refusal);
    if (path) {
      made->path = std::move(*path);
    } else {
      // Still an absolute name, so nothing built from it lands in the current folder.
      std::string ignored;
      // The second lookup writes to its own string, which keeps the first refusal intact. After a
      // failed check it finds the same location again; the fixed path serves only when there is no
      // location at all.
      made->path = LocateStateDirectory(&ignored).value_or(fs::path("/nonexistent/ntorsa"));
    }
    return made;
  }();
  return *prepared;
}

}  // namespace

const fs::path& StateDirectory() { return ThisProcess().path; }

const std::string& StateDirectoryRefusal() { return ThisProcess().refusal; }

}  // namespace ntorsa::settings
