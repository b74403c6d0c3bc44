// dmiweb's parts alone: tokens, the snapshot store's sharing of walks, the metrics text and
// the listening settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <thread>

#include "tools/dmiweb/metrics.h"
#include "tools/dmiweb/name_uuid.h"
#include "tools/dmiweb/redfish.h"
#include "tools/dmiweb/redfish_schema.h"
#include "tools/dmiweb/server.h"
#include "tools/dmiweb/sessions.h"
#include "tools/dmiweb/snapshot_store.h"
#include "tools/dmiweb/subscriptions.h"
#include "tools/dmiweb/testing/web_under_test.h"
#include "tools/dmiweb/tokens.h"

namespace dmiweb {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives a test a directory of its own that goes away with the object. The destructor also runs
// when a failed ASSERT returns early, so no test finds files an earlier one left behind.
class TempDirectory {
 public:
  TempDirectory() {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/ntorsa-dmiweb-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDirectory() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Goes through the whole header value, not just the token: the scheme may be in either case,
// exactly one blank follows it, and the rest must be a known token to its last character.
TEST(DmiwebTokenFileTest, TokensGrantTheirRightsAndNothingElse) {
  TempDirectory dir;
  fs::path file = dir.path() / "tokens";
  std::string why;
  // Add returns the token in the clear, or an empty string with the reason in why. The file gets
  // only a digest, so this return value is what the test has to present later.
  std::string reader = TokenFile::Add(file, Rights::kRead, "dashboards", &why);
  std::string writer = TokenFile::Add(file, Rights::kWrite, "", &why);
  ASSERT_FALSE(reader.empty()) << why;
  ASSERT_FALSE(writer.empty()) << why;
  // The mask leaves the nine read, write and execute bits, so the file must be exactly owner read
  // and write. Load refuses files that others may read, so Add has to create them this way.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  TokenFile tokens;
  ASSERT_TRUE(tokens.Load(file, &why)) << why;
  struct {
    std::string header;
    Rights rights;
  } cases[] = {
      {"Bearer " + reader, Rights::kRead},
      {"bearer " + writer, Rights::kWrite},
      {reader, Rights::kNone},
      {"Bearer " + reader + "x", Rights::kNone},
      {"Bearer  " + reader, Rights::kNone},
      {"BearerX" + reader, Rights::kNone},  // the scheme's blank is a blank, not any character
      {"Bearer\t" + reader, Rights::kNone},
      {"Basic " + reader, Rights::kNone},
      {"Bearer ", Rights::kNone},
      {"", Rights::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens.Authorize(c.header), c.rights) << c.header;
  // The file holds digests, never a token.
  std::ifstream in(file);
  // istreambuf_iterator keeps blanks and line ends, so the search below sees the file byte for
  // byte. The extra parentheses stop the line from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(reader), std::string::npos);
  EXPECT_THAT(text, HasSubstr("dashboards"));
}

// DMI's six severities as Redfish's three: 16 (critical, also a test prediction) is Critical.
TEST(DmiwebRedfishEventTest, SeveritiesMapToRedfishsThree) {
  const struct {
    std::int32_t dmi;
    const char* redfish;
  } cases[] = {{1, "OK"}, {2, "OK"}, {4, "OK"}, {8, "Warning"}, {16, "Critical"}, {32, "Critical"}};
  for (const auto& c : cases) {
    EventRecord record;
    record.severity = c.dmi;
    // Severity and MessageSeverity are both taken from this one event and must carry the same
    // word: 1, 2 and 4 give OK, 8 gives Warning, 16 and 32 give Critical.
    nlohmann::json event = redfish::Event(nullptr, record)["Events"][0];
    EXPECT_EQ(event["Severity"], c.redfish) << c.dmi;
    EXPECT_EQ(event["MessageSeverity"], c.redfish) << c.dmi;
  }
}

// Each file has one thing wrong with it and is otherwise in order, so the text in why shows which
// check refused it.
TEST(DmiwebTokenFileTest, UnsafeOrBrokenFilesAreRefused) {
  TempDirectory dir;
  std::string why;
  fs::path good = dir.path() / "good";
  ASSERT_FALSE(TokenFile::Add(good, Rights::kRead, "", &why).empty()) << why;
  // The target is a file Add has just written, so the link itself is the reason for the refusal.
  // It is reported as a failure to open, like the missing file.
  fs::path link = dir.path() / "link";
  fs::create_symlink(good, link);
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the mode is set. Setting the mode outright also makes it independent of the umask.
  auto write = [&](const char* name, const std::string& text, fs::perms perms) {
    fs::path path = dir.path() / name;
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    return path;
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  // The line is well formed, with a right and 64 hexadecimal digits, which leaves the read bit for
  // others as the thing to refuse.
  fs::path open =
      write("open", "read sha256:" + std::string(64, 'a') + "\n", owner | fs::perms::others_read);
  fs::path rights = write("rights", "admin sha256:" + std::string(64, 'a') + "\n", owner);
  fs::path digest = write("digest", "read sha256:abc\n", owner);
  // A file of comments alone is an error and not an empty list of tokens.
  fs::path empty = write("empty", "# nothing yet\n", owner);
  struct {
    fs::path path;
    const char* says;
  } cases[] = {
      {link, "cannot open"},     {open, "open to others"},
      {rights, "read or write"}, {digest, "64 hexadecimal"},
      {empty, "holds no token"}, {dir.path() / "missing", "cannot open"},
  };
  for (const auto& c : cases) {
    // A new object for each case, so nothing an earlier Load left can affect the answer.
    TokenFile tokens;
    EXPECT_FALSE(tokens.Load(c.path, &why)) << c.path;
    EXPECT_THAT(why, HasSubstr(c.says)) << c.path;
  }
}

// Load is called once. Every later change to the file must be picked up by Authorize itself,
// whether it is an appended line, a replaced file, a changed mode or a removal.
TEST(DmiwebTokenFileTest, ChangesToTheFileCountWithoutARestart) {
  TempDirectory dir;
  fs::path file = dir.path() / "tokens";
  std::string why;
  std::string first = TokenFile::Add(file, Rights::kRead, "first", &why);
  ASSERT_FALSE(first.empty()) << why;
  TokenFile tokens(std::chrono::milliseconds(0));  // looks at the file on every check
  ASSERT_TRUE(tokens.Load(file, &why)) << why;

  std::string second = TokenFile::Add(file, Rights::kWrite, "second", &why);
  ASSERT_FALSE(second.empty()) << why;
  EXPECT_EQ(tokens.Authorize("Bearer " + second), Rights::kWrite) << "an added token counts";

  // The first token's line removed, the file written anew and renamed into place.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The new file lies in the same directory so that the rename stays within one file system and
  // replaces the old file in a single step.
  fs::path next = dir.path() / "tokens.new";
  {
    // The inner block closes the stream, and so flushes it, before the file is renamed.
    std::ofstream out(next);
    // Drops everything up to and including the first line end. This counts on Add having put the
    // first token on the first line.
    out << text.substr(text.find('\n') + 1);
  }
  // A file made by ofstream takes its mode from the umask and is commonly readable by others.
  // Without this line the new file could be refused for its mode, and the second token would fail
  // for the wrong reason.
  fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(next, file);
  EXPECT_EQ(tokens.Authorize("Bearer " + first), Rights::kNone) << "a removed token stops";
  EXPECT_EQ(tokens.Authorize("Bearer " + second), Rights::kWrite);

  // A file that went unsafe or away grants nothing until it is mended.
  fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
  // Only the mode changed here, not the text, and read access for the group is already enough to
  // stop a token that worked a moment ago.
  EXPECT_EQ(tokens.Authorize("Bearer " + second), Rights::kNone);
  fs::permissions(file, fs::perms::group_read, fs::perm_options::remove);
  EXPECT_EQ(tokens.Authorize("Bearer " + second), Rights::kWrite);
  fs::remove(file);
  // Tokens read earlier are not kept as a fallback once the file is gone.
  EXPECT_EQ(tokens.Authorize("Bearer " + second), Rights::kNone);
}

// A failed read must not be remembered as the file's new state. If it were, the file would look
// unchanged at the next check and the added token would stay unknown.
TEST(DmiwebTokenFileTest, AFileThatCouldNotBeReadIsTriedAgain) {
#ifdef DMIWEB_SANITIZED
  // The sanitizers check a pointer's memory through a pipe, which needs a descriptor.
  GTEST_SKIP() << "runs in the release configuration only (NTORSA_SANITIZE is set): it takes "
                  "every file descriptor away, which the sanitizers' own checks need";
#endif
  TempDirectory dir;
  fs::path file = dir.path() / "tokens";
  std::string why;
  ASSERT_FALSE(TokenFile::Add(file, Rights::kRead, "", &why).empty()) << why;
  TokenFile tokens(std::chrono::milliseconds(0));
  ASSERT_TRUE(tokens.Load(file, &why)) << why;
  std::string added = TokenFile::Add(file, Rights::kRead, "", &why);
  ASSERT_FALSE(added.empty()) << why;
  // The change is seen while no descriptor can be opened: nothing is granted meanwhile.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // The answer is kept in a variable and judged after the limit is restored, so that nothing but
  // Authorize runs without descriptors.
  Rights starved = tokens.Authorize("Bearer " + added);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(starved, Rights::kNone);
  // The file itself did not change again, yet it is read at the next look.
  EXPECT_EQ(tokens.Authorize("Bearer " + added), Rights::kRead);
}

// The counterpart of the zero interval used above: with an hour between looks, Load counts as the
// latest one. The first token is answered from memory, and the second, added after Load, is not
// yet known.
TEST(DmiwebTokenFileTest, TheFileIsLookedAtAtMostOnceAnInterval) {
  TempDirectory dir;
  fs::path file = dir.path() / "tokens";
  std::string why;
  std::string first = TokenFile::Add(file, Rights::kRead, "", &why);
  TokenFile tokens(std::chrono::hours(1));
  ASSERT_TRUE(tokens.Load(file, &why)) << why;
  std::string second = TokenFile::Add(file, Rights::kRead, "", &why);
  EXPECT_EQ(tokens.Authorize("Bearer " + first), Rights::kRead);
  EXPECT_EQ(tokens.Authorize("Bearer " + second), Rights::kNone) << "not looked at again yet";
}

// A walker that counts its walks and can be made to fail, to take its time, or to stop.
struct CountingWalker {
  // Counts walks begun, not walks finished, as it is raised before any waiting. It is atomic
  // because walks run on the store's thread while the test's thread reads it.
  std::atomic<int> walks{0};
  std::atomic<bool> fail{false};
  // The walks past this many wait until it is raised: a test decides when a walk ends, so
  // what it sees meanwhile does not depend on how fast the machine is.
  std::atomic<int> allowed{std::numeric_limits<int>::max()};
  // Not atomic, so it has to be set before the store can start a walk.
  std::chrono::milliseconds takes{0};
  // The returned function holds a pointer to this object, so the walker must outlive the store.
  // The tests declare it first, and the store is therefore destroyed first.
  SnapshotStore::Walker Get() {
    return [this](Snapshot* snapshot, Error* error) {
      // Walks are numbered from 1. With allowed at 1 the first walk passes the loop below and the
      // second stays in it until allowed is raised to 2 or more.
      const int walk = ++walks;
      std::this_thread::sleep_for(takes);
      while (walk > allowed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Looked at after the waiting, so the value at the end of a walk decides whether it fails,
      // not the one at its start.
      if (fail) {
        *error = {0x20b, "gone"};
        return false;
      }
      snapshot->taken = std::chrono::steady_clock::now();
      // The number of devices follows the count of walks, so pictures from different walks differ
      // in content too.
      snapshot->devices.resize(walks.load());
      return true;
    };
  }
};

TEST(DmiwebSnapshotStoreTest, CallersMeanwhileShareOneWalk) {
  CountingWalker walker;
  // Long enough for the other threads to arrive while the first walk is running. One that comes
  // later still causes no walk, since the picture stays fresh for ten minutes.
  walker.takes = std::chrono::milliseconds(50);
  SnapshotStore store(walker.Get(), std::chrono::minutes(10));
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 32; ++i) {
    callers.emplace_back([&] {
      if (store.Current()) ++answered;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered, 32);
  EXPECT_EQ(walker.walks, 1);
  EXPECT_EQ(store.Current()->generation, 1u);

  store.Invalidate();
  // The first call after Invalidate walks and the second is served the same picture, which makes
  // two walks in all.
  EXPECT_EQ(store.Current()->generation, 2u);
  EXPECT_EQ(store.Current()->generation, 2u);
  EXPECT_EQ(walker.walks, 2);
}

TEST(DmiwebSnapshotStoreTest, AnOldPictureIsServedWhileItIsWalkedAgainInTheBackground) {
  CountingWalker walker;
  walker.allowed = 1;
  // A picture is old after one millisecond, so the sleep of five below is sure to outlast it.
  SnapshotStore store(walker.Get(), std::chrono::milliseconds(1));
  auto first = store.Current();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Old, but answered at once; the next walk comes from the store's own thread, and the old
  // picture is answered while it goes on.
  EXPECT_EQ(store.Current(), first);
  // Waits for the second walk to begin, with a bound of some five seconds so that a store that
  // never walks fails the test instead of hanging it. The walk is counted before it is held, which
  // makes its start visible here.
  for (int i = 0; i < 5000 && walker.walks < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(walker.walks, 2) << "the background walk is under way";
  EXPECT_EQ(store.Current(), first);
  // Lets walk 2 finish and would still hold a third.
  walker.allowed = 2;
  // Polls with Peek because Current would itself ask for another walk as soon as the new picture
  // is a millisecond old.
  for (int i = 0; i < 2000 && store.Peek() == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(store.Peek()->generation, 2u);

  // An invalidation while a background walk is under way: that walk began too early, so the
  // caller gets the one after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only to set off walk 3, as the picture is old again. What it returns does not matter.
  store.Current();
  for (int i = 0; i < 5000 && walker.walks < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(walker.walks, 3) << "the background walk is under way";
  store.Invalidate();
  // The Current below blocks until a walk has ended, so another thread has to release the held
  // one. The delay gives that call time to be waiting already.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    walker.allowed = std::numeric_limits<int>::max();
  });
  // Walk 3 began before the invalidation and still uses up generation 3, so the caller must be
  // given generation 4.
  EXPECT_EQ(store.Current()->generation, 4u);
  release.join();
}

TEST(DmiwebSnapshotStoreTest, AfterAFailedWalkNothingIsAnsweredUntilAWalkSucceeds) {
  CountingWalker walker;
  SnapshotStore store(walker.Get(), std::chrono::minutes(10));
  auto first = store.Current();
  ASSERT_TRUE(first);
  walker.fail = true;
  store.Invalidate();
  Error error;
  // Taken before the failing call, so the measured time is never shorter than the time since the
  // failure. The check below is then skipped rather than wrong on a slow machine.
  const auto failing = std::chrono::steady_clock::now();
  EXPECT_EQ(store.Current(&error), nullptr) << "the old picture is not passed off as current";
  EXPECT_EQ(error.message, "gone");
  EXPECT_FALSE(store.up());
  EXPECT_EQ(store.Peek(), first) << "the last good picture is still there to look at";
  int walks = walker.walks;
  // Emptied so that the message checked next must come from the second call. A repeated failure
  // has to report its reason again even when no walk was made.
  error = Error();
  EXPECT_EQ(store.Current(&error), nullptr);
  EXPECT_EQ(error.message, "gone");
  // (Unless a loaded machine took the second already.)
  if (std::chrono::steady_clock::now() - failing < std::chrono::seconds(1)) {
    EXPECT_EQ(walker.walks, walks) << "no new walk within a second of a failure";
  }

  // Back again: the first caller after the pause walks, without another Invalidate.
  walker.fail = false;
  // Slightly more than the second for which the store does not walk again after a failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto again = store.Current(&error);
  ASSERT_TRUE(again);
  // Failed walks do not take a generation: the last good picture was 1 and this one is 2.
  EXPECT_EQ(again->generation, 2u);
  EXPECT_TRUE(store.up());
}

// The third argument of the store is the patience, here 20 milliseconds: how long Read waits for a
// walk before it answers with what it has.
TEST(DmiwebSnapshotStoreTest, AReaderGetsTheLastPictureWhenTheWalkTakesLonger) {
  CountingWalker walker;
  SnapshotStore store(walker.Get(), std::chrono::minutes(10), std::chrono::milliseconds(20));
  // The first walk may take longer than the patience too: then the first reader has nothing.
  SnapshotStore::Reading first;
  // The body is empty because Read does the waiting. The loop ends with the first reading that
  // carries a snapshot.
  for (int i = 0; i < 1000 && !(first = store.Read()).snapshot; ++i) {
  }
  ASSERT_TRUE(first.snapshot);
  EXPECT_TRUE(first.current && first.up);

  // An event asks for a walk that does not end while held: every reader is answered the last
  // picture, told that it is not current, and the one walk goes on in the background.
  walker.allowed = 1;
  store.Invalidate();
  for (int i = 0; i < 3; ++i) {
    auto reading = store.Read();
    EXPECT_EQ(reading.snapshot, first.snapshot);
    EXPECT_FALSE(reading.current);
    EXPECT_TRUE(reading.up);
  }
  // Not an exact 2, because the background thread may not have begun its walk yet. More than 2
  // would mean that readers had started walks of their own.
  EXPECT_LE(walker.walks, 2);
  walker.allowed = std::numeric_limits<int>::max();
  for (int i = 0; i < 2000 && store.Peek() == first.snapshot; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto after = store.Read();
  EXPECT_TRUE(after.current);
  ASSERT_TRUE(after.snapshot);
  EXPECT_EQ(after.snapshot->generation, 2u) << "the walk that went on serves the next reader";

  // dmisl away: the last good picture is still answered, with why it is not current.
  walker.fail = true;
  store.Invalidate();
  SnapshotStore::Reading down;
  // A reading taken before the failing walk has ended may still say up, so this reads until the
  // failure shows.
  for (int i = 0; i < 2000 && (down = store.Read()).up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(down.up);
  EXPECT_FALSE(down.current);
  EXPECT_EQ(down.snapshot, after.snapshot);
  EXPECT_EQ(down.error.message, "gone");
}

// With no earlier picture to fall back on, the caller gets null and the walker's own status,
// 0x20b, unchanged.
TEST(DmiwebSnapshotStoreTest, NoPictureBeforeTheFirstGoodWalk) {
  CountingWalker walker;
  walker.fail = true;
  SnapshotStore store(walker.Get(), std::chrono::seconds(5));
  Error error;
  EXPECT_EQ(store.Current(&error), nullptr);
  EXPECT_EQ(error.status, 0x20bu);
}

TEST(DmiwebMetricsTest, LabelValuesAreEscapedAndTheTextParses) {
  struct {
    const char* raw;
    const char* escaped;
  } cases[] = {
      {"VARNELL", "VARNELL"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.raw), c.escaped);

  Snapshot snapshot;
  // Milliseconds here and seconds in the metrics: 1797770310575 must come out as 1797770310.575,
  // which is checked near the end.
  snapshot.taken_ms = 1797770310575;
  DeviceView device;
  device.id = 1;
  device.address = "Scsi1:0:0";
  device.serial_number = "VN9A00123";
  // Ends in a quote and a backslash. An unescaped backslash there would swallow the label's
  // closing quote and break the line.
  device.manufacturer = "ODD \"VENDOR\"\\";
  device.model = "line\nbreak";
  // Below 2 to the 53rd, so a double holds it exactly and it can be compared for equality later.
  device.capacity_bytes = 123456789012345;
  device.monitoring_state = 1;
  device.prediction_status = 5;
  snapshot.devices.push_back(device);
  // A test prediction is told by the device's newest event, or before any by its mode.
  struct {
    std::int32_t id;
    std::int64_t status, mode;
    std::int32_t event_severity;  // 0: no event
    const char* test;             // the test series' value; nullptr: none
  } predictions[] = {
      {2, 5, 0, 16, "1"}, {3, 5, 2, 0, "1"},      {4, 5, 2, 32, "0"},
      {5, 5, 0, 0, "0"},  {6, 4, 2, 16, nullptr},
  };
  ScrapeFacts facts;
  // Device 2 counts as a test by its event of 16 although its mode is 0, and device 4 does not,
  // because its event of 32 outweighs mode 2. Devices 3 and 5 have no event, so their modes 2 and
  // 0 decide. Device 6 has status 4 and gets no series, whatever its event and mode say.
  for (const auto& p : predictions) {
    DeviceView other;
    other.id = p.id;
    other.prediction_status = p.status;
    other.prediction_mode = p.mode;
    snapshot.devices.push_back(other);
    // No entry is made for severity 0, since a missing entry is how the facts say that a device
    // has had no event.
    if (p.event_severity) facts.device_event_severity[p.id] = p.event_severity;
  }
  // The device text is made once and kept with the snapshot, so this must come after the last
  // device has been added.
  snapshot.metrics_text = SnapshotMetrics(snapshot);
  facts.events_by_severity = {{"Non-Recoverable", 3}};
  facts.version = "1.2.3";
  std::string text = RenderMetrics(&snapshot, facts);

  // Checked twice: promtool judges the format, and the parser below gives back the label values,
  // which must equal the raw strings from before the escaping.
  auto check = dmiweb_testing::PromtoolCheck(text);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err << text;
  std::vector<dmiweb_testing::Sample> samples;
  std::string why;
  ASSERT_TRUE(dmiweb_testing::ParseMetrics(text, &samples, &why)) << why;
  std::map<std::string, double> values;
  std::map<std::string, std::string> tests;
  for (const auto& sample : samples) {
    if (sample.name == "ntorsa_device_info" && sample.Label("device") == "1") {
      EXPECT_EQ(sample.Label("vendor"), device.manufacturer);
      EXPECT_EQ(sample.Label("product"), device.model);
      EXPECT_EQ(sample.Label("address"), "Scsi1:0:0");
    }
    if (sample.name == "ntorsa_device_failure_predicted" && sample.Label("device") == "1") {
      EXPECT_EQ(sample.Label("address"), "Scsi1:0:0") << "the series alerts use say where";
      EXPECT_EQ(sample.Label("serial"), "VN9A00123");
      EXPECT_EQ(sample.Label("vendor"), device.manufacturer);
    }
    if (sample.name == "ntorsa_device_failure_prediction_test") {
      tests[sample.Label("device")] = sample.value == 1 ? "1" : "0";
    }
    if (sample.name == "ntorsa_build_info") {
      EXPECT_EQ(sample.Label("version"), "1.2.3");
    }
    if (sample.name == "ntorsa_events_total") {
      // The severity becomes part of the key, as the samples of this series share one name and
      // would overwrite each other.
      values["events " + sample.Label("severity")] = sample.value;
    } else if (sample.Label("device").empty() || sample.Label("device") == "1") {
      // Keeps only device 1 and series without a device. Devices 2 to 6 have samples of the same
      // names and would replace the values checked below.
      values[sample.name] = sample.value;
    }
  }
  for (const auto& p : predictions) {
    auto found = tests.find(std::to_string(p.id));
    // A missing series is compared as the word none, which keeps it apart from a series whose
    // value is 0.
    EXPECT_EQ(found == tests.end() ? "none" : found->second, p.test ? p.test : "none")
        << "device " << p.id;
  }
  EXPECT_EQ(values["ntorsa_device_capacity_bytes"], 123456789012345.0);
  EXPECT_EQ(values["ntorsa_device_failure_predicted"], 1);
  EXPECT_EQ(values["events Non-Recoverable"], 3);
  EXPECT_EQ(values["events Critical"], 0) << "every severity is shown, from zero";
  EXPECT_DOUBLE_EQ(values["ntorsa_snapshot_timestamp_seconds"], 1797770310.575);

  // Before any picture: the scrape's own series alone, still well formed.
  std::string down = RenderMetrics(nullptr, facts);
  auto down_check = dmiweb_testing::PromtoolCheck(down);
  EXPECT_EQ(down_check.exit_status, 0) << down_check.out << down_check.err << down;
  // The leading line end ties the search to the start of a line, so a HELP or TYPE line that
  // mentions a device series does not count.
  EXPECT_EQ(down.find("\nntorsa_device_"), std::string::npos) << down;
  EXPECT_THAT(down, HasSubstr("ntorsa_up 0\n"));
}

TEST(DmiwebServerSettingsTest, OnlyLoopbackUnlessAllowed) {
  struct {
    const char* address;
    bool allow_remote;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", false, true}, {"127.8.9.1", false, true},  {"::1", false, true},
      {"0.0.0.0", false, false},  {"192.0.2.7", false, false}, {"::", false, false},
      {"0.0.0.0", true, true},    {"localhost", true, false},  {"127.0.0.1 ", false, false},
  };
  // CheckSettings returns the complaint, so an empty string means accepted. The whole 127 network
  // passes, not only 127.0.0.1. Allowing remote addresses does not allow names: localhost is still
  // refused, and so is an address with a blank behind it.
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.address = c.address;
    settings.allow_remote = c.allow_remote;
    EXPECT_EQ(CheckSettings(settings).empty(), c.accepted) << c.address;
  }
}

TEST(DmiwebRedfishSchemaTest, EachDeclaredVersionHoldsEveryPropertyItUses) {
  for (const redfish::SchemaType& type : redfish::SchemaTypes()) {
    for (const std::string& row : type.properties) {
      // Versions compare as pairs of numbers, so 1.9 comes before 1.13, which a comparison of text
      // would get wrong.
      EXPECT_LE(redfish::PropertySince(row), redfish::DeclaredVersion(type))
          << type.type << ": " << row << " came in a later version than the one declared";
    }
  }
  EXPECT_EQ(redfish::DeclaredVersion(*redfish::FindSchemaType("#Drive.v1_13_0.Drive")),
            std::make_pair(1, 13));
  EXPECT_EQ(redfish::FindSchemaType("Drive.v1_13_0.Drive"), nullptr) << "no # in front";
}

// The expected values are fixed strings so that a change to the namespace or the hashing shows up
// here. Such a change would give every named thing a new identifier.
TEST(DmiwebNameUuidTest, IsTheVersion5UuidOfTheNameInDmiwebsNamespace) {
  // As Python's uuid.uuid5(UUID("9c4e7a52-3f0b-4d8e-a61c-5b2f0e97d431"), name) has them.
  EXPECT_EQ(NameUuid("service:0123456789abcdef0123456789abcdef"),
            "e0281ae2-4eb1-5983-8667-9e26f29faa9c");
  EXPECT_EQ(NameUuid(""), "39710a72-818e-5a15-b89a-d21f69906cae");
  EXPECT_EQ(HostServiceUuid(), HostServiceUuid());
}

TEST(DmiwebSubscriptionsTest, EventsGoOnlyToThisHost) {
  struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:8080/events", true},
      {"https://127.3.4.5/x", true},
      {"http://[::1]:9000/", true},
      {"http://localhost:1234", true},
      {"http://192.0.2.7/events", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://user:pw@127.0.0.1/", false},
      {"http://[::1/", false},
      {"http://127.0.0.1:99999/", false},
      {"http://127.0.0.1:80x/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:80", false},
      {"http://127.0.0.1/a b", false},
  };
  // An empty answer means accepted. The host is judged as a whole: 127.0.0.1.example.com only
  // begins like a loopback address and is refused. User details, an unclosed bracket, a port above
  // 65535 or with a letter in it, and a blank are refused even though the host is this one.
  for (const auto& c : cases) {
    EXPECT_EQ(Subscriptions::CheckDestination(c.url).empty(), c.accepted) << c.url;
  }
}

TEST(DmiwebSessionTableTest, SessionsAreFoundByTokenAndBounded) {
  // Room for two sessions, each with 600 seconds of idle time, so none runs out during the test.
  SessionTable table(2, std::chrono::seconds(600));
  std::array<std::uint8_t, 32> login = TokenFile::Digest("login");
  std::string first, second, third;
  auto a = table.Open("a", Rights::kRead, login, &first);
  auto b = table.Open("b", Rights::kWrite, login, &second);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(table.Open("c", Rights::kRead, login, &third)) << "the table is full";
  // A refused Open must not hand out a token, so the string stays as empty as it was.
  EXPECT_TRUE(third.empty());
  EXPECT_NE(first, second);
  ASSERT_TRUE(table.Find(second));
  EXPECT_EQ(table.Find(second)->user, "b");
  EXPECT_EQ(table.Find(second)->rights, Rights::kWrite);
  EXPECT_FALSE(table.Find(second + "x"));
  EXPECT_FALSE(table.Find(""));
  // Sessions are closed by id but found by token, so closing by the one must also end the other.
  EXPECT_TRUE(table.Close(a->id));
  EXPECT_FALSE(table.Find(first));
  auto c = table.Open("c", Rights::kRead, login, &third);
  ASSERT_TRUE(c) << "a closed session makes room";
  EXPECT_EQ(c->id, b->id + 1) << "ids are not used again";

  // With a timeout of zero any idle time is too long, and the short sleep makes sure that some has
  // passed. Room for one session shows whether the expired one still takes up its place.
  SessionTable brief(1, std::chrono::seconds(0));
  ASSERT_TRUE(brief.Open("a", Rights::kRead, login, &first));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(brief.Find(first)) << "idle past its timeout";
  EXPECT_TRUE(brief.Open("b", Rights::kRead, login, &second)) << "and its room given back";
}

}  // namespace
}  // namespace dmiweb
