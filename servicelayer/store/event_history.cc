/*
 * Keeps a bounded, numbered log of events in SQLite. Append is a batch of one: AppendAll checks
 * the sizes of the whole batch, then in a single transaction stores each record, or finds the
 * sequence its origin already has, and finally deletes what falls outside the limit. Sequence
 * numbers come from AUTOINCREMENT and serve as the order of listing, the start point of a query
 * and the measure for dropping old events. The connection and the limit sit in Impl and are used
 * under mutex_.
 */
#include "servicelayer/store/event_history.h"

#include <algorithm>
#include <limits>

#include "servicelayer/store/sqlite_db.h"

namespace sl {

namespace {

constexpr int kSchemaVersion = 2;
// Origins have their own table because many events may have none, while the UNIQUE constraint
// needs each stored origin to differ. Its sequence column holds the number of the event, so one
// bound prunes both tables.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  component_id INTEGER NOT NULL,
  row_key INTEGER NOT NULL,
  severity INTEGER NOT NULL,
  event_type INTEGER NOT NULL,
  associated_group TEXT NOT NULL,
  event_class TEXT NOT NULL,
  raw BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_time ON events(time_ms);
CREATE TABLE IF NOT EXISTS event_origins (
  sequence INTEGER PRIMARY KEY,
  origin TEXT NOT NULL UNIQUE
);
)sql";

// Applies to the associated group, the event class and the origin separately: 4096 bytes pass,
// 4097 are refused.
constexpr std::size_t kMaxClassBytes = 4096;

}  // namespace

struct EventHistory::Impl {
  std::unique_ptr<internal::Database> database;
  int64_t max_events = kDefaultMaxEvents;
};

EventHistory::EventHistory(std::filesystem::path path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}

EventHistory::~EventHistory() = default;

Result<std::unique_ptr<EventHistory>> EventHistory::Open(const std::filesystem::path& path,
                                                         int64_t max_events) {
  // With a limit of 0 the deletion in AppendAll would reach up to the newest sequence and remove
  // the events just stored.
  if (max_events < 1) {
    return Error{ErrorKind::kInvalidInput, path.string(), 0,
                 "the history must keep at least one event"};
  }
  auto database = internal::Database::Open(path, kSchema, kSchemaVersion);
  if (!database) return database.error();
  auto impl = std::make_unique<Impl>();
  impl->database = std::move(*database);
  // Nothing is dropped on opening. A file holding more than a newly lowered limit shrinks at the
  // next append that stores an event.
  impl->max_events = max_events;
  return std::unique_ptr<EventHistory>(new EventHistory(path, std::move(impl)));
}

// Looks at sizes only, not at values such as severity. Being static it knows no path, so it leaves
// the file name empty and AppendAll fills it in.
Result<void> EventHistory::Check(const EventRecord& record) {
  if (record.raw.size() > kMaxRawBytes) {
    return Error{ErrorKind::kLimit, "", 0,
                 "an event block of " + std::to_string(record.raw.size()) +
                     " bytes is larger than the " + std::to_string(kMaxRawBytes) +
                     " bytes the history keeps"};
  }
  if (record.associated_group.size() > kMaxClassBytes ||
      record.event_class.size() > kMaxClassBytes || record.origin.size() > kMaxClassBytes) {
    return Error{ErrorKind::kLimit, "", 0,
                 "an event class string or origin is longer than " +
                     std::to_string(kMaxClassBytes) + " bytes"};
  }
  return {};
}

Result<int64_t> EventHistory::Append(const EventRecord& record) {
  // A successful AppendAll returns one sequence per record, so front() exists.
  auto sequences = AppendAll({&record, 1});
  if (!sequences) return sequences.error();
  return sequences->front();
}

Result<std::vector<int64_t>> EventHistory::AppendAll(std::span<const EventRecord> records) {
  // The whole batch is checked before the lock and the transaction, so one oversized record
  // refuses the batch without touching the database.
  for (const EventRecord& record : records) {
    if (auto checked = Check(record); !checked) {
      Error error = checked.error();
      error.file = path_.string();
      return error;
    }
  }
  std::lock_guard lock(mutex_);
  internal::Database& db = *impl_->database;
  internal::Transaction transaction(db);
  if (auto r = transaction.Begin(); !r) return r.error();
  // Prepared once and reused for each record; the loop resets each statement before binding to it
  // again.
  auto insert = db.Prepare(
      "INSERT INTO events (time_ms, component_id, row_key, severity, event_type, "
      "associated_group, event_class, raw) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  auto known = db.Prepare("SELECT sequence FROM event_origins WHERE origin = ?1");
  auto remember = db.Prepare("INSERT INTO event_origins (origin, sequence) VALUES (?1, ?2)");
  if (!insert) return insert.error();
  if (!known) return known.error();
  if (!remember) return remember.error();
  std::vector<int64_t> sequences;
  sequences.reserve(records.size());
  for (const EventRecord& record : records) {
    // Records without an origin skip the lookup and are stored each time, even if their contents
    // are equal.
    if (!record.origin.empty()) {
      auto& lookup = **known;
      // A hit below leaves by continue with the statement still on its row, so it has to be reset
      // before the next bind.
      lookup.Reset();
      lookup.Bind(1, record.origin);
      int rc = lookup.Step();
      if (rc == SQLITE_ROW) {
        // The lookup runs inside the transaction and so sees origins added earlier in this batch:
        // two new records with the same origin yield one event and the same sequence twice.
        sequences.push_back(lookup.Integer(0));
        continue;
      }
      if (rc != SQLITE_DONE) return db.Failure("cannot look up the event's origin");
    }
    auto& statement = **insert;
    statement.Reset();
    statement.Bind(1, record.time_ms);
    statement.Bind(2, record.component_id);
    statement.Bind(3, record.row_key);
    statement.Bind(4, record.severity);
    statement.Bind(5, record.event_type);
    statement.Bind(6, record.associated_group);
    statement.Bind(7, record.event_class);
    statement.BindBlob(8, record.raw);
    if (statement.Step() != SQLITE_DONE) return db.Failure("cannot store the event");
    int64_t sequence = sqlite3_last_insert_rowid(db.handle());
    sequences.push_back(sequence);
    if (!record.origin.empty()) {
      auto& note = **remember;
      note.Reset();
      note.Bind(1, record.origin);
      note.Bind(2, sequence);
      if (note.Step() != SQLITE_DONE) return db.Failure("cannot store the event's origin");
    }
  }

  // Keep the history bounded; the oldest events go first.
  int64_t last = sequences.empty() ? 0 : *std::max_element(sequences.begin(), sequences.end());
  // The bound is the highest sequence of the batch minus the limit: with last 5 and a limit of 3,
  // sequences 1 and 2 go and 3 to 5 stay. The maximum is needed because a repeated origin can put
  // an old number at the end, as in 4, 3, 1. For an empty batch last is 0, the bound is negative
  // and nothing is deleted. Once an origin is dropped with its event, the same origin counts as
  // new.
  for (const char* sql : {"DELETE FROM events WHERE sequence <= ?1",
                          "DELETE FROM event_origins WHERE sequence <= ?1"}) {
    auto prune = db.Prepare(sql);
    if (!prune) return prune.error();
    (*prune)->Bind(1, last - impl_->max_events);
    if ((*prune)->Step() != SQLITE_DONE) return db.Failure("cannot drop old events");
  }
  // Pruning is part of the same transaction, so a failure there also stores none of the new
  // events.
  if (auto r = transaction.Commit(); !r) return r.error();
  return sequences;
}

Result<std::vector<EventRecord>> EventHistory::List(const EventQuery& query) {
  std::lock_guard lock(mutex_);
  internal::Database& db = *impl_->database;
  auto select = db.Prepare(
      "SELECT sequence, time_ms, component_id, row_key, severity, event_type, "
      "associated_group, event_class, raw FROM events "
      "WHERE sequence >= ?1 AND time_ms >= ?2 ORDER BY sequence LIMIT ?3");
  if (!select) return select.error();
  auto& statement = **select;
  // Both lower bounds are inclusive. Sequences start at 1, so a zero or negative from_sequence
  // simply means from the beginning.
  statement.Bind(1, query.from_sequence);
  statement.Bind(2, query.since_time_ms);
  // SQLite takes a negative LIMIT as no limit. Without the cap, the largest size_t on a 64-bit
  // platform would turn into -1 in the cast; capped, it stays a large positive number.
  statement.Bind(3, static_cast<int64_t>(
                        std::min<std::size_t>(query.limit, std::numeric_limits<int64_t>::max())));
  std::vector<EventRecord> events;
  int rc;
  while ((rc = statement.Step()) == SQLITE_ROW) {
    EventRecord record;
    record.sequence = statement.Integer(0);
    record.time_ms = statement.Integer(1);
    // The narrowing loses nothing, because AppendAll bound these columns from int32_t fields.
    record.component_id = static_cast<int32_t>(statement.Integer(2));
    record.row_key = static_cast<int32_t>(statement.Integer(3));
    record.severity = static_cast<int32_t>(statement.Integer(4));
    record.event_type = static_cast<int32_t>(statement.Integer(5));
    record.associated_group = statement.Text(6);
    record.event_class = statement.Text(7);
    record.raw = statement.Blob(8);
    events.push_back(std::move(record));
  }
  // Tells the normal end from a read error, which would otherwise return a cut-off list as if it
  // were whole.
  if (rc != SQLITE_DONE) return db.Failure("cannot read the events");
  return events;
}

Result<int64_t> EventHistory::LastSequence() {
  std::lock_guard lock(mutex_);
  internal::Database& db = *impl_->database;
  // sqlite_sequence remembers the highest sequence even after old events were dropped.
  auto select = db.Prepare("SELECT seq FROM sqlite_sequence WHERE name = 'events'");
  if (!select) return select.error();
  int rc = (*select)->Step();
  // SQLite adds the row for a table at its first insert, so no row means that no event was ever
  // stored. The braces give the zero the exact type of the result.
  if (rc == SQLITE_DONE) return int64_t{0};
  if (rc != SQLITE_ROW) return db.Failure("cannot read the last sequence number");
  return (*select)->Integer(0);
}

}  // namespace sl
