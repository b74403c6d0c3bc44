// The component database: installed components, kept in SQLite so they survive restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "servicelayer/store/mif_model.h"
#include "servicelayer/store/result.h"

namespace sl {

struct ComponentSummary {
  int32_t id = 0;
  std::string name;
  std::string description;
  std::string source;        // where the MIF came from, as the installer named it
  int64_t installed_at = 0;  // seconds since the Unix epoch
};

// One connection to `<state directory>/components.db`. Thread-safe: calls are serialised on
// an internal mutex. Several processes may open the same file; a writer waits for another's
// transaction (busy timeout) instead of failing at once.
class ComponentDb {
 public:
  // Opens or creates the database (file mode 0600) and its schema.
  static Result<std::unique_ptr<ComponentDb>> Open(const std::filesystem::path& path);
  ~ComponentDb();
  ComponentDb(const ComponentDb&) = delete;
  ComponentDb& operator=(const ComponentDb&) = delete;

  // Installs a parsed component with the MIF text it was parsed from, in one transaction:
  // on any error nothing of it is stored. Returns the new component id; ids count up from 1
  // and are never reused, even after an uninstall.
  Result<int32_t> Install(const Component& component, std::string_view mif_text,
                          std::string_view source = {});
  // Parses `mif_text` (errors name `source` as the file) and installs it as above.
  Result<int32_t> InstallMif(std::string_view mif_text, std::string_view source);

  // The lowest id of an installed component that has a group (or table) of that class
  // string, compared exactly. kNotFound when there is none.
  Result<int32_t> FindByClass(std::string_view class_string);

  // Every installed component, by id.
  Result<std::vector<ComponentSummary>> List();

  // The component as installed (parsed again from its stored MIF text). kNotFound when no
  // component has that id.
  Result<Component> Get(int32_t id);
  // The MIF text it was installed from.
  Result<std::string> GetMifText(int32_t id);

  // Removes the component. kNotFound when no component has that id.
  Result<void> Uninstall(int32_t id);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Impl;
  ComponentDb(std::filesystem::path path, std::unique_ptr<Impl> impl);

  std::filesystem::path path_;
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;  // guarded by mutex_
};

}  // namespace sl
