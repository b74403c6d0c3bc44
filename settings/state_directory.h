// Where the substitutes keep their state, and the one rule a state directory must meet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ntorsa::settings {

// The system's instance, which the package's units run: NTORSA_SYSTEM_STATE_DIR of the build
// (/var/lib/ntorsa).
std::filesystem::path SystemStateDirectory();

// How a state directory was found: NTORSA_STATE_DIR, the system's instance, or the user's own.
enum class StateOrigin { kSetting, kSystem, kUser };

struct StateLocation {
  std::filesystem::path path;
  StateOrigin origin = StateOrigin::kUser;
};

// The state directory by the settings alone, nothing made or checked: NTORSA_STATE_DIR, else
// (for a privileged process) `system_instance` when it is a directory, else
// $XDG_STATE_HOME/ntorsa (an absolute XDG_STATE_HOME only), else $HOME/.local/state/ntorsa,
// else the same under the home folder the password database gives this user. A relative
// NTORSA_STATE_DIR is taken from the current folder. nullopt, with the reason in *why, when
// none of these names a folder: there is no shared fallback such as /tmp.
std::optional<StateLocation> FindStateDirectory(const std::filesystem::path& system_instance,
                                                bool privileged, std::string* why);

// Whether this process may reach the dmisl of `directory` as a member of its group: the
// directory is root's, its group (not root's) may enter but not write it, nor may others,
// and that group is one of this process's. The system instance is shared so (the units give
// it the group "ntorsa"); its dmisl then admits the group's members as well as root.
bool SharedWithThisProcess(const std::filesystem::path& directory);

// The group that may use `directory`'s dmisl besides its owner, when it is the system instance
// and shared as SharedWithThisProcess says; nullopt otherwise.
std::optional<unsigned> SharedGroup(const std::filesystem::path& directory);

// FindStateDirectory for this process: the system's instance, privileged as root or as a
// member of the system instance's group.
std::optional<std::filesystem::path> LocateStateDirectory(std::string* why);

// Which instance a state directory is, for messages: "the system instance /var/lib/ntorsa",
// "the instance of NTORSA_STATE_DIR /srv/x", "this user's own instance /home/u/...".
std::string DescribeInstance(const std::filesystem::path& path);

// "system", "setting" or "user", as DescribeInstance decides, for --json.
const char* InstanceKind(const std::filesystem::path& path);

// The rule: a directory (a symbolic link to one is followed) owned by this process's
// effective user, root included, and writable by no one else. Empty when the rule holds;
// otherwise the one message every program prints, naming the path and what to do.
std::string StateDirectoryProblem(const std::filesystem::path& path);

// Locates the state directory, makes it (mode 0700, and its missing parents) when it is not
// there yet, and applies the rule. The path, or nullopt with the message in *why.
std::optional<std::filesystem::path> PrepareStateDirectory(std::string* why);

// This process's state directory, prepared on first use and then kept (the settings are read
// once per process). When it was refused the path is still returned, so that every name built
// from it stays absolute, and StateDirectoryRefusal() says why; opening a state file through
// OpenStateFile then fails.
const std::filesystem::path& StateDirectory();

// Empty when StateDirectory() is usable; otherwise the message of its refusal.
const std::string& StateDirectoryRefusal();

}  // namespace ntorsa::settings
