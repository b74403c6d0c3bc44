/*
 * Writes events through the public calls and reads them back from the log file with ReadEventLog.
 * The tests append to the one log in the state directory, so each takes a source name of its own
 * and looks only at entries under that name. Together they cover what a record keeps, which calls
 * are refused without leaving a record, and how the file holds up under parallel writers and a
 * broken line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "scm_database.h"
#include "settings/state_directory.h"
#include "windows.h"

namespace {

// Keeps the order of the log, on which the tests rely when they use an index or back().
std::vector<win32::EventLogEntry> EntriesOf(const std::string& source) {
  std::vector<win32::EventLogEntry> all, mine;
  EXPECT_EQ(win32::ReadEventLog(&all), ERROR_SUCCESS);
  for (auto& entry : all) {
    if (entry.source == source) mine.push_back(entry);
  }
  return mine;
}

// The process id keeps runs over the same log apart, and the counter keeps names within one
// process apart.
std::string UniqueSource(const char* stem) {
  static int counter = 0;
  return std::string(stem) + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

TEST(EventLog, EntriesAreKeptWithEveryField) {
  std::string name = UniqueSource("Source");
  HANDLE source = RegisterEventSourceA(nullptr, name.c_str());
  ASSERT_NE(source, nullptr) << GetLastError();
  std::int64_t before = win32::WallClockMs();
  // The last text holds a raw newline and quotes, which would break the one-record-per-line format
  // if they were not escaped.
  LPCSTR strings[] = {"VarNtOrsaService error: 1063", "StartServiceCtrlDispatcher failed.",
                      "two\nlines \"quoted\""};
  // The leading zero byte shows that the length comes from data_size and not from a terminator.
  unsigned char data[] = {0x00, 0xAB, 0x10};
  // Passes a count of 2 for an array of 3, so the third text must not appear in this record.
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
  ASSERT_TRUE(
      ReportEventA(source, EVENTLOG_WARNING_TYPE, 7, 1234, nullptr, 3, sizeof data, strings, data));
  ASSERT_TRUE(
      ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 5, nullptr, 0, 0, nullptr, nullptr));
  ASSERT_TRUE(DeregisterEventSource(source));

  auto entries = EntriesOf(name);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].strings, (std::vector<std::string>{strings[0], strings[1]}));
  EXPECT_GE(entries[0].time_ms, before);
  EXPECT_EQ(entries[1].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(entries[1].category, 7);
  EXPECT_EQ(entries[1].event_id, 1234u);
  EXPECT_EQ(entries[1].strings[2], strings[2]);
  EXPECT_EQ(entries[1].data_hex, "00ab10");
  EXPECT_TRUE(entries[2].strings.empty());

  struct stat status {};
  ASSERT_EQ(::stat((ntorsa::settings::StateDirectory() / "eventlog.jsonl").c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(EventLog, RefusesBadHandlesAndArguments) {
  std::string name = UniqueSource("Refuse");
  HANDLE source = RegisterEventSourceA(nullptr, name.c_str());
  ASSERT_NE(source, nullptr);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // With a count of 2 the array itself passes the null check, and the loop over the strings finds
  // the null second element.
  LPCSTR strings[] = {"a", nullptr};
  struct Case {
    const char* what;
    HANDLE handle;
    WORD type, count;
    LPCSTR* strings;
    DWORD error;
  } cases[] = {
      {"an event is no source", event, EVENTLOG_ERROR_TYPE, 0, nullptr, ERROR_INVALID_HANDLE},
      {"null handle", nullptr, EVENTLOG_ERROR_TYPE, 0, nullptr, ERROR_INVALID_HANDLE},
      {"unknown type", source, 3, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"strings missing", source, EVENTLOG_ERROR_TYPE, 1, nullptr, ERROR_INVALID_PARAMETER},
      {"null string", source, EVENTLOG_ERROR_TYPE, 2, strings, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Clears the code left by the previous case, so the one compared below was set by this call.
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(c.handle, c.type, 0, 0, nullptr, c.count, 0, c.strings, nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_TRUE(EntriesOf(name).empty());
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // The event handle is open but of another type. It must survive this call, as it is closed at
  // the end.
  EXPECT_FALSE(DeregisterEventSource(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(DeregisterEventSource(source));
  CloseHandle(event);
}

// Writers at once never mix their records, and a record cut short by a crash is passed over.
TEST(EventLog, ConcurrentWritersAndATornLastLine) {
  std::string name = UniqueSource("Busy");
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&name, t] {
      HANDLE source = RegisterEventSourceA(nullptr, name.c_str());
      // Each thread writes 300 copies of its own letter, 'a' for thread 0 up to 'd' for thread 3,
      // and passes t as event_id. A mixed record would show a foreign letter.
      std::string text(300, static_cast<char>('a' + t));
      LPCSTR strings[] = {text.c_str()};
      for (int i = 0; i < kEach; ++i) {
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, t, nullptr, 1, 0, strings, nullptr);
      }
      DeregisterEventSource(source);
    });
  }
  for (auto& thread : threads) thread.join();
  // The temporary stream closes at the end of this statement, so the broken text, which has no
  // newline, is in the file before the next report looks at the last byte.
  std::ofstream(ntorsa::settings::StateDirectory() / "eventlog.jsonl", std::ios::app)
      << "{\"time_ms\": 1, \"source\": \"" << name << "\", \"ty";
  HANDLE source = RegisterEventSourceA(nullptr, name.c_str());
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  DeregisterEventSource(source);
  auto entries = EntriesOf(name);
  // 4 threads times 25 records plus the one after the torn line makes 101; the torn line itself
  // counts for nothing.
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach + 1));
  EXPECT_EQ(entries.back().type, EVENTLOG_SUCCESS) << "the record after the torn one is whole";
  // The last record has no strings, so it must go before the loop, which expects exactly one in
  // each.
  entries.pop_back();
  for (const auto& entry : entries) {
    ASSERT_EQ(entry.strings.size(), 1u);
    EXPECT_EQ(entry.strings[0], std::string(300, static_cast<char>('a' + entry.event_id)));
  }
}

}  // namespace
