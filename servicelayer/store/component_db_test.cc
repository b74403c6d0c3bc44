/*
 * Runs ComponentDb against real database files in a temporary directory, mostly through InstallMif
 * with small generated MIF texts. Tests that check durability close one connection in an inner
 * scope and open a second on the same path. Others use the SQLite C API directly to prepare a
 * state that ComponentDb itself would not create, such as a trigger that refuses a row or a newer
 * schema version. The last one runs two connections from two threads.
 */
#include "servicelayer/store/component_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "servicelayer/store/mif_parser.h"
#include "servicelayer/store/store_test_util.h"

namespace sl {
namespace {

// Each text has two groups: one whose class is the same in every component, and one with the class
// given. That lets tests look for a shared class as well as a distinct one. The arguments are
// pasted between quotes unescaped, so they must not contain a quote themselves.
std::string SmallMif(const std::string& name, const std::string& class_string) {
  return "start component name = \"" + name +
         "\"\n"
         "  start group name = \"ComponentID\" class = \"DMTF|ComponentID|001\" id = 1\n"
         "    start attribute name = \"Product\" id = 2 type = string(64) value = \"" +
         name +
         "\" end attribute\n"
         "  end group\n"
         "  start group name = \"Own\" class = \"" +
         class_string +
         "\" id = 2\n"
         "    start attribute name = \"a\" id = 1 type = integer value = 7 end attribute\n"
         "  end group\n"
         "end component\n";
}

// Read in binary mode, so that the text can be compared byte for byte with what GetMifText
// returns.
std::string VarOrsaText() {
  std::ifstream in(NTORSA_VARORSA_MIF, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ComponentDbTest : public ::testing::Test {
 protected:
  std::filesystem::path DbPath() const { return dir_.path() / "components.db"; }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so only compile in void
  // functions. After a failure the caller gets nullptr.
  std::unique_ptr<ComponentDb> OpenDb() {
    auto db = ComponentDb::Open(DbPath());
    EXPECT_TRUE(db.ok()) << db.error().ToString();
    return db.ok() ? std::move(*db) : nullptr;
  }
  // Returns 0 on failure, which cannot be mistaken for an id because ids start at 1.
  int32_t Install(ComponentDb& db, const std::string& text) {
    auto id = db.InstallMif(text, "test.mif");
    EXPECT_TRUE(id.ok()) << id.error().ToString();
    return id.ok() ? *id : 0;
  }

  testing::TempDir dir_;
};

TEST_F(ComponentDbTest, InstalledComponentSurvivesReopening) {
  std::string text = VarOrsaText();
  int32_t id;
  {
    // The inner scope destroys this connection, so what follows can only come from the file.
    auto db = OpenDb();
    id = Install(*db, text);
    EXPECT_EQ(id, 1);
  }
  auto db = OpenDb();
  auto found = db->FindByClass("Varnell|VarOrsaMassStorageSystem|002");
  ASSERT_TRUE(found.ok()) << found.error().ToString();
  EXPECT_EQ(*found, id);

  auto component = db->Get(id);
  ASSERT_TRUE(component.ok()) << component.error().ToString();
  auto original = ParseMif(text, "varorsa.mif");
  ASSERT_TRUE(original.ok());
  // An ASSERT, since the loop below indexes both vectors by the same i.
  ASSERT_EQ(component->groups.size(), original->groups.size());
  for (std::size_t i = 0; i < original->groups.size(); ++i) {
    EXPECT_EQ(component->groups[i].id, original->groups[i].id);
    EXPECT_EQ(component->groups[i].class_string, original->groups[i].class_string);
    EXPECT_EQ(component->groups[i].attributes.size(), original->groups[i].attributes.size());
  }
  auto stored = db->GetMifText(id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, text);

  auto list = db->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, id);
  EXPECT_EQ((*list)[0].name, "Varnell Mass Storage System");
  EXPECT_EQ((*list)[0].source, "test.mif");
  EXPECT_GT((*list)[0].installed_at, 0);
}

TEST_F(ComponentDbTest, FindByClassMatchesAnyGroupExactly) {
  auto db = OpenDb();
  int32_t a = Install(*db, SmallMif("A", "X|Alpha|001"));
  int32_t b = Install(*db, SmallMif("B", "X|Beta|001"));
  struct Case {
    const char* class_string;
    // 0 can mark "not found" because no component is given that id.
    int32_t id;  // 0: not found
  } cases[] = {
      {"X|Alpha|001", a},
      {"X|Beta|001", b},
      {"DMTF|ComponentID|001", a},  // both have it: the lowest id
      {"x|alpha|001", 0},           // case counts
      {"X|Alpha|001 ", 0},          // spaces count
      {"X|Gamma|001", 0},
      {"", 0},
      {"X|Alpha|001' OR '1'='1", 0},
  };
  // The entry with quotes and OR would match rows if the class were pasted into the SQL. As a
  // bound parameter it is just a string that no component has.
  for (const Case& c : cases) {
    auto found = db->FindByClass(c.class_string);
    if (c.id == 0) {
      ASSERT_FALSE(found.ok()) << c.class_string;
      EXPECT_EQ(found.error().kind, ErrorKind::kNotFound);
    } else {
      ASSERT_TRUE(found.ok()) << c.class_string << ": " << found.error().ToString();
      EXPECT_EQ(*found, c.id) << c.class_string;
    }
  }
}

TEST_F(ComponentDbTest, IdsAreStableAndNeverReused) {
  int32_t first, second, third;
  {
    auto db = OpenDb();
    first = Install(*db, SmallMif("A", "X|A|001"));
    second = Install(*db, SmallMif("B", "X|B|001"));
    // The removed component must be the one with the highest id. A plain INTEGER PRIMARY KEY would
    // take the largest id present plus one, here 1 + 1 = 2, and hand out 2 again; AUTOINCREMENT
    // gives 3.
    ASSERT_TRUE(db->Uninstall(second).ok());
  }
  auto db = OpenDb();
  third = Install(*db, SmallMif("C", "X|C|001"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(third, 3);  // 2 is not handed out again, even after a restart

  auto removed = db->Get(second);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind, ErrorKind::kNotFound);
  // Shows that the class rows went with the component, though Uninstall deletes only from
  // components.
  EXPECT_FALSE(db->FindByClass("X|B|001").ok());
  auto again = db->Uninstall(second);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::kNotFound);
  auto list = db->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first);
  EXPECT_EQ((*list)[1].id, third);
}

TEST_F(ComponentDbTest, BadFileInstallsNothing) {
  auto db = OpenDb();
  auto id = db->InstallMif("start component name = \"C\"\n  start group\n", "bad.mif");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().file, "bad.mif");
  EXPECT_EQ(id.error().line, 3);
  auto list = db->List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

// A failure in the middle of an install (here: the class rows are refused) must leave no
// component row behind, and must not use up an id that a later install would see missing.
TEST_F(ComponentDbTest, FailedInstallLeavesNothingHalfInstalled) {
  // Install writes the component row first and then the classes in sorted order, so
  // "DMTF|ComponentID|001" is already in when "X|Poison|001" is refused. RAISE(ABORT) undoes only
  // the failing statement, which leaves those two earlier rows for the transaction to take back.
  auto db = OpenDb();
  {
    // A second connection adds the trigger to the file. The connection already open obeys it, as
    // triggers are part of the stored schema.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse BEFORE INSERT ON component_classes "
                           "WHEN NEW.class = 'X|Poison|001' BEGIN SELECT RAISE(ABORT, 'disk "
                           "full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto failed = db->InstallMif(SmallMif("P", "X|Poison|001"), "poison.mif");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::kStorage);
  // The text raised by the trigger has to reach the caller, not just the general message Install
  // passes to Failure.
  EXPECT_NE(failed.error().message.find("disk full"), std::string::npos);
  auto list = db->List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // This class row was accepted before the refusal, so finding it here would mean the install was
  // only partly undone.
  EXPECT_FALSE(db->FindByClass("DMTF|ComponentID|001").ok());

  // The database is usable afterwards.
  EXPECT_EQ(Install(*db, SmallMif("A", "X|A|001")), 1);
}

TEST_F(ComponentDbTest, FileIsPrivate) {
  auto db = OpenDb();
  struct stat info {};
  ASSERT_EQ(stat(DbPath().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ComponentDbTest, OpenNamesTheFileWhenItCannotBeCreated) {
  // The directory "missing" does not exist and Open does not create it.
  auto db = ComponentDb::Open(dir_.path() / "missing" / "components.db");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kStorage);
  EXPECT_NE(db.error().ToString().find("missing/components.db"), std::string::npos);
}

TEST_F(ComponentDbTest, LinksInPlaceOfTheDatabaseOrItsJournalAreRefused) {
  // Someone else's link must not make us create, open or chmod a file elsewhere.
  std::filesystem::path elsewhere = dir_.path() / "elsewhere";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Each round starts clean: the -wal and -shm rounds leave a regular database file behind,
    // which would stand where a link belongs if the order of suffixes changed.
    std::filesystem::remove_all(dir_.path() / "components.db");
    std::filesystem::remove(elsewhere);
    std::filesystem::path link = DbPath().string() + suffix;
    // For the side files an empty regular database file is put in place, so the link is the only
    // thing to object to. With the empty suffix the link takes the place of the database itself
    // and no file is made.
    if (*suffix) std::ofstream(DbPath()).flush();
    std::filesystem::create_symlink(elsewhere, link);
    auto db = ComponentDb::Open(DbPath());
    ASSERT_FALSE(db.ok()) << suffix;
    EXPECT_NE(db.error().message.find(link.string() + " is a symbolic link"), std::string::npos)
        << db.error().ToString();
    // The link dangles, so opening it with create would have made its target. The target still
    // being absent shows that nothing was written through it.
    EXPECT_FALSE(std::filesystem::exists(elsewhere)) << suffix;
    std::filesystem::remove(link);
  }
}

TEST_F(ComponentDbTest, NotADatabaseIsAClearError) {
  {
    // The scope closes the stream, so the text is on disk before Open reads it.
    std::ofstream out(DbPath());
    out << "this is not a database, but it is long enough to look like a header to SQLite\n";
  }
  auto db = ComponentDb::Open(DbPath());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, ErrorKind::kStorage);
  EXPECT_EQ(db.error().file, DbPath().string());
}

TEST_F(ComponentDbTest, NewerSchemaIsRefused) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &raw), SQLITE_OK);
    // Sets a version above the kSchemaVersion of 1 in component_db.cc. The raw connection also
    // creates the file, so Open meets an existing database.
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = ComponentDb::Open(DbPath());
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().message.find("schema version 99"), std::string::npos);
}

// Two connections stand for two processes: each install waits for the other's transaction.
TEST_F(ComponentDbTest, ConcurrentInstallsFromTwoConnections) {
  // Each object has its own mutex, so the two threads do not exclude each other there; only
  // SQLite's file locking puts the installs in order.
  auto first = OpenDb();
  auto second = OpenDb();
  constexpr int kEach = 20;
  auto run = [](ComponentDb* db, char tag, std::vector<int32_t>* ids) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = std::string(1, tag) + std::to_string(i);
      auto id = db->InstallMif(SmallMif(name, "X|" + name + "|001"), name);
      // A failed ASSERT returns from the lambda only, ending this thread's loop but not the test.
      ASSERT_TRUE(id.ok()) << id.error().ToString();
      ids->push_back(*id);
    }
  };
  // Each thread fills its own vector, and both are read only after the joins, so they need no
  // lock.
  std::vector<int32_t> a, b;
  std::thread one(run, first.get(), 'a', &a);
  std::thread two(run, second.get(), 'b', &b);
  one.join();
  two.join();
  auto list = first->List();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u * kEach);
  std::set<int32_t> ids(a.begin(), a.end());
  ids.insert(b.begin(), b.end());
  // The set merges equal ids, so a size of 40 proves that no id was given out twice across the
  // connections.
  EXPECT_EQ(ids.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    std::string name = std::string("b").append(std::to_string(i));
    auto found = first->FindByClass("X|" + name + "|001");
    ASSERT_TRUE(found.ok());
    // b[i] is the id returned for name "b" + i, so this ties each id to its own component, read
    // through the other connection.
    EXPECT_EQ(*found, b[i]);
  }
}

}  // namespace
}  // namespace sl
