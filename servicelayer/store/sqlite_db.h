// Internal: a thin RAII layer over SQLite for the store's two databases. Every value reaches
// SQL through a bound parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "servicelayer/store/result.h"

namespace sl::internal {

class Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameter `index` (1-based). Text and blobs are copied by SQLite.
  void Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void Bind(int index, std::string_view text) {
    sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void BindBlob(int index, std::span<const uint8_t> bytes) {
    sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(statement_); }

  // Makes the statement ready to run again; bindings are kept until rebound.
  void Reset() { sqlite3_reset(statement_); }

  bool IsNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  int64_t Integer(int column) { return sqlite3_column_int64(statement_, column); }
  std::string Text(int column);
  std::vector<uint8_t> Blob(int column);

 private:
  sqlite3_stmt* statement_;
};

class Database {
 public:
  // Opens or creates `path` with file mode 0600, a busy timeout and foreign keys on, and
  // runs `schema` (idempotent statements). A file whose schema version is newer than
  // `schema_version` was written by a later program and is refused rather than misread.
  static Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path,
                                                std::string_view schema, int schema_version);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<std::unique_ptr<Statement>> Prepare(std::string_view sql);
  // Runs statements that take no parameters.
  Result<void> Execute(std::string_view sql);

  // An error naming the database file, the action and SQLite's message.
  Error Failure(std::string_view action) const;

  sqlite3* handle() { return db_; }

 private:
  Database(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  std::filesystem::path path_;
  sqlite3* db_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless Commit succeeded. An
// immediate transaction takes the write lock first, so two writers never deadlock midway.
class Transaction {
 public:
  explicit Transaction(Database& database) : database_(database) {}
  ~Transaction();
  Result<void> Begin();
  Result<void> Commit();

 private:
  Database& database_;
  bool open_ = false;
};

}  // namespace sl::internal
