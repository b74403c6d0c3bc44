// Where a diagnostic goes: the plain line on standard error and the record, as NTORSA_LOG and
// systemd's JOURNAL_STREAM decide. Each case runs in a child of its own, since a process
// chooses its sink once.
#include "logging/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/temporary_directory.h"

namespace {

// What one Report writes on standard error, standard error being `file`.
std::string StandardErrorOf(const std::string& file, const char* sink, bool stderr_is_journal) {
  pid_t child = ::fork();
  if (child == 0) {
    FILE* err = std::freopen(file.c_str(), "w", stderr);
    if (err == nullptr) ::_exit(2);
    ::setenv("NTORSA_LOG", sink, 1);
    ::unsetenv("JOURNAL_STREAM");
    if (stderr_is_journal) {
      struct stat status;
      if (::fstat(2, &status) != 0) ::_exit(2);
      std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    }
    ntorsa::log::ReportWarning("dmisl: a word", {{"CONNECTION", "7"}});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text;
  if (FILE* in = std::fopen(file.c_str(), "r")) {
    char chunk[512];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, got);
    std::fclose(in);
  }
  return text;
}

TEST(ReportTest, TheLineAndTheRecordGoWhereTheyAreRead) {
  ntorsa_testing::TemporaryDirectory directory("log-test");
  std::string file = (directory.path() / "stderr").string();
  const struct {
    const char* sink;
    bool stderr_is_journal;
    bool line;    // the plain line
    bool record;  // the record with its level and fields
  } cases[] = {
      {"off", false, true, false},
      {"stderr", false, true, true},
      {"syslog", false, true, false},  // the record goes to syslog
      {"syslog", true, false, false},  // standard error is the journal: the record alone
  };
  for (const auto& c : cases) {
    std::string text = StandardErrorOf(file, c.sink, c.stderr_is_journal);
    SCOPED_TRACE(std::string(c.sink) + (c.stderr_is_journal ? " under the journal" : "") + ": " +
                 text);
    EXPECT_EQ(text.find("dmisl: a word\n") == 0, c.line);
    EXPECT_EQ(text.find(": warning: dmisl: a word CONNECTION=7\n") != std::string::npos, c.record);
  }
}

}  // namespace
