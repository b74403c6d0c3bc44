#include "servicelayer/store/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings/state_file.h"

namespace sl::internal {

namespace {

// Long enough for another process's install or append to finish; short enough that a
// wedged peer is reported rather than waited on for ever.
constexpr int kBusyTimeoutMs = 10000;

}  // namespace

std::string Statement::Text(int column) {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<uint8_t> Statement::Blob(int column) {
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || size <= 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path,
                                                 std::string_view schema, int schema_version) {
  // Create the file ourselves so it is 0600 from its first byte, whatever the umask; never
  // through a symbolic link, which could make us create or chmod a file elsewhere. SQLite opens
  // its -wal and -shm files by name, so they are looked at first.
  std::string why;
  int fd = ntorsa::settings::OpenStateFile(path, O_RDWR | O_CREAT, 0600, &why);
  for (const char* suffix : {"-wal", "-shm"}) {
    if (fd >= 0 && !ntorsa::settings::CheckStateFile(path.string() + suffix, &why)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return Error{ErrorKind::kStorage, path.string(), 0, "cannot open the database: " + why};
  // A file made earlier with a wider mode is narrowed as well.
  ::fchmod(fd, 0600);
  ::close(fd);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Error{ErrorKind::kStorage, path.string(), 0, "cannot open the database: " + message};
  }
  std::unique_ptr<Database> database(new Database(path, db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  // WAL lets readers in other processes go on while one writes; FULL sync makes a committed
  // install or event survive a power loss.
  if (auto r = database->Execute(
          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
      !r) {
    return r.error();
  }
  auto version = database->Prepare("PRAGMA user_version");
  if (!version) return version.error();
  if ((*version)->Step() != SQLITE_ROW) return database->Failure("cannot read the schema version");
  int64_t found = (*version)->Integer(0);
  version->reset();
  if (found > schema_version) {
    return Error{ErrorKind::kStorage, path.string(), 0,
                 "the database has schema version " + std::to_string(found) +
                     ", newer than the version " + std::to_string(schema_version) +
                     " this program knows"};
  }
  if (auto r = database->Execute(schema); !r) return r.error();
  if (found < schema_version) {
    if (auto r = database->Execute("PRAGMA user_version = " + std::to_string(schema_version)); !r) {
      return r.error();
    }
  }
  return database;
}

Database::~Database() { sqlite3_close_v2(db_); }

Error Database::Failure(std::string_view action) const {
  return Error{ErrorKind::kStorage, path_.string(), 0,
               std::string(action) + ": " + sqlite3_errmsg(db_)};
}

Result<std::unique_ptr<Statement>> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return Failure("cannot prepare a statement");
  }
  return std::make_unique<Statement>(statement);
}

Result<void> Database::Execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error error{ErrorKind::kStorage, path_.string(), 0,
                std::string("database statement failed: ") +
                    (message != nullptr ? message : sqlite3_errmsg(db_))};
    sqlite3_free(message);
    return error;
  }
  return {};
}

Transaction::~Transaction() {
  if (open_) (void)database_.Execute("ROLLBACK");
}

Result<void> Transaction::Begin() {
  if (auto r = database_.Execute("BEGIN IMMEDIATE"); !r) return r;
  open_ = true;
  return {};
}

Result<void> Transaction::Commit() {
  if (auto r = database_.Execute("COMMIT"); !r) return r;
  open_ = false;
  return {};
}

}  // namespace sl::internal
