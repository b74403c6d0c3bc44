/*
 * Stores components in SQLite as one row of summary fields plus the full MIF text, with a second
 * table listing the class strings each one has. InstallMif parses the text and hands over to
 * Install, which writes both tables in one transaction. Lookups by class use the second table,
 * while Get parses the stored text again, so groups and attributes have no columns of their own.
 * Methods that touch the connection hold mutex_ for their whole run, and those that only parse
 * leave locking to the method they call.
 */
#include "servicelayer/store/component_db.h"

#include <chrono>
#include <set>

#include "servicelayer/store/mif_parser.h"
#include "servicelayer/store/sqlite_db.h"

namespace sl {

namespace {

// The MIF text is kept as a blob: it is ISO 8859-1, not the UTF-8 that SQLite's text
// functions assume. AUTOINCREMENT keeps ids of uninstalled components from coming back.
constexpr int kSchemaVersion = 1;
// The primary key of component_classes starts with component_id, so it cannot serve a lookup by
// class alone; the extra index does that for FindByClass. It also allows one row per component and
// class, which Install must respect.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS components (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  source TEXT NOT NULL,
  installed_at INTEGER NOT NULL,
  mif BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS component_classes (
  component_id INTEGER NOT NULL REFERENCES components(id) ON DELETE CASCADE,
  class TEXT NOT NULL,
  PRIMARY KEY (component_id, class)
);
CREATE INDEX IF NOT EXISTS component_classes_by_class ON component_classes(class);
)sql";

// DMI component ids are 32-bit; refuse to hand out one that does not fit.
constexpr int64_t kMaxComponentId = INT32_MAX;

// Views the text without copying it, so the text must outlive the span.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Error NoSuchComponent(const std::filesystem::path& path, int32_t id) {
  return Error{ErrorKind::kNotFound, path.string(), 0,
               "no component with id " + std::to_string(id) + " is installed"};
}

}  // namespace

// Keeps the SQLite wrapper out of the header, which only declares Impl.
struct ComponentDb::Impl {
  std::unique_ptr<internal::Database> database;
};

ComponentDb::ComponentDb(std::filesystem::path path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
ComponentDb::~ComponentDb() = default;

Result<std::unique_ptr<ComponentDb>> ComponentDb::Open(const std::filesystem::path& path) {
  auto database = internal::Database::Open(path, kSchema, kSchemaVersion);
  if (!database) return database.error();
  auto impl = std::make_unique<Impl>();
  impl->database = std::move(*database);
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<ComponentDb>(new ComponentDb(path, std::move(impl)));
}

Result<int32_t> ComponentDb::Install(const Component& component, std::string_view mif_text,
                                     std::string_view source) {
  // Taken before the transaction is created: locals are destroyed in reverse order, so the
  // statements go first, then the transaction, and the mutex is released last.
  std::lock_guard lock(mutex_);
  internal::Database& db = *impl_->database;
  internal::Transaction transaction(db);
  if (auto r = transaction.Begin(); !r) return r.error();

  auto insert = db.Prepare(
      "INSERT INTO components (name, description, source, installed_at, mif) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return insert.error();
  (*insert)->Bind(1, component.name);
  (*insert)->Bind(2, component.description);
  (*insert)->Bind(3, source);
  (*insert)->Bind(4, std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  (*insert)->BindBlob(5, Bytes(mif_text));
  if ((*insert)->Step() != SQLITE_DONE) return db.Failure("cannot store the component");
  // Must be read before the class rows go in: component_classes has rowids too, so its inserts
  // would overwrite this value.
  int64_t id = sqlite3_last_insert_rowid(db.handle());
  // 2147483647 is the last id accepted. At 2147483648 the return skips Commit, so the row just
  // inserted is not kept, and the cast at the end cannot truncate.
  if (id <= 0 || id > kMaxComponentId) {
    return Error{ErrorKind::kLimit, path_.string(), 0, "no component id is left to give"};
  }

  // The set drops repeats, since two groups of one class would break the primary key: classes A,
  // B, A give two rows. Its views point into the component, which outlives them.
  std::set<std::string_view> classes;
  for (const Group& group : component.groups) classes.insert(group.class_string);
  for (const Table& table : component.tables) classes.insert(table.class_string);
  auto insert_class =
      db.Prepare("INSERT INTO component_classes (component_id, class) VALUES (?1, ?2)");
  if (!insert_class) return insert_class.error();
  for (std::string_view class_string : classes) {
    auto& statement = **insert_class;
    statement.Bind(1, id);
    statement.Bind(2, class_string);
    if (statement.Step() != SQLITE_DONE) return db.Failure("cannot store a class string");
    // A statement that has been stepped must be reset before it takes new values in the next
    // round.
    statement.Reset();
  }
  if (auto r = transaction.Commit(); !r) return r.error();
  return static_cast<int32_t>(id);
}

Result<int32_t> ComponentDb::InstallMif(std::string_view mif_text, std::string_view source) {
  // Parsing comes first and without the lock, so a bad file never starts a transaction.
  auto component = ParseMif(mif_text, source);
  if (!component) return component.error();
  return Install(*component, mif_text, source);
}

Result<int32_t> ComponentDb::FindByClass(std::string_view class_string) {
  std::lock_guard lock(mutex_);
  internal::Database& db = *impl_->database;
  auto query = db.Prepare("SELECT MIN(component_id) FROM component_classes WHERE class = ?1");
  if (!query) return query.error();
  (*query)->Bind(1, class_string);
  if ((*query)->Step() != SQLITE_ROW) return db.Failure("cannot search by class");
  // MIN without GROUP BY yields exactly one row even when nothing matches, so "not found" shows as
  // NULL and not as a missing row.
  if ((*query)->IsNull(0)) {
    return Error{ErrorKind::kNotFound, path_.string(), 0,
                 "no component of class \"" + std::string(class_string) + "\" is installed"};
  }
  return static_cast<int32_t>((*query)->Integer(0));
}

Result<std::vector<ComponentSummary>> ComponentDb::List() {
  std::lock_guard lock(mutex_);
  internal::Database& db = *impl_->database;
  auto query =
      db.Prepare("SELECT id, name, description, source, installed_at FROM components ORDER BY id");
  if (!query) return query.error();
  std::vector<ComponentSummary> components;
  int rc;
  while ((rc = (*query)->Step()) == SQLITE_ROW) {
    auto& row = **query;
    components.push_back(ComponentSummary{static_cast<int32_t>(row.Integer(0)), row.Text(1),
                                          row.Text(2), row.Text(3), row.Integer(4)});
  }
  // The loop ends on any code but SQLITE_ROW. Without this check a read error halfway would pass
  // for a complete, shorter list.
  if (rc != SQLITE_DONE) return db.Failure("cannot list the components");
  return components;
}

Result<std::string> ComponentDb::GetMifText(int32_t id) {
  std::lock_guard lock(mutex_);
  internal::Database& db = *impl_->database;
  auto query = db.Prepare("SELECT mif FROM components WHERE id = ?1");
  if (!query) return query.error();
  (*query)->Bind(1, id);
  int rc = (*query)->Step();
  if (rc == SQLITE_DONE) return NoSuchComponent(path_, id);
  if (rc != SQLITE_ROW) return db.Failure("cannot read the component");
  std::vector<uint8_t> bytes = (*query)->Blob(0);
  return std::string(bytes.begin(), bytes.end());
}

Result<Component> ComponentDb::Get(int32_t id) {
  // GetMifText locks the mutex itself. Holding it here would deadlock, as std::mutex is not
  // recursive.
  auto text = GetMifText(id);
  if (!text) return text.error();
  auto component = ParseMif(*text, "component " + std::to_string(id));
  if (!component) {
    Error error = component.error();
    // A parse failure here concerns stored data and not the caller's input, so the kind becomes
    // kStorage while the parser's own message is kept.
    error.kind = ErrorKind::kStorage;
    error.message = "the stored MIF no longer parses: " + error.message;
    return error;
  }
  return component;
}

Result<void> ComponentDb::Uninstall(int32_t id) {
  std::lock_guard lock(mutex_);
  internal::Database& db = *impl_->database;
  // Names only the components table. The class rows go through ON DELETE CASCADE, which SQLite
  // honours only on connections with foreign keys enabled.
  auto remove = db.Prepare("DELETE FROM components WHERE id = ?1");
  if (!remove) return remove.error();
  (*remove)->Bind(1, id);
  if ((*remove)->Step() != SQLITE_DONE) return db.Failure("cannot remove the component");
  // Deleting an unknown id still ends in SQLITE_DONE, so the change count tells the cases apart.
  // Cascaded deletes are not counted, and the mutex keeps other calls on this connection from
  // changing the count first.
  if (sqlite3_changes(db.handle()) == 0) return NoSuchComponent(path_, id);
  return {};
}

}  // namespace sl
