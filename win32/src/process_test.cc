/*
 * Checks the executable's path lookup and the process error mode against the results Windows
 * callers expect, taking the true path from /proc/self/exe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "win32/base.h"

namespace {

TEST(GetModuleFileName, NamesTheRunningExecutable) {
  char path[512];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::string(path), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(length, std::string(path).size());
}

TEST(GetModuleFileName, ShortBufferTruncatesAsWindowsDoes) {
  std::string full = std::filesystem::read_symlink("/proc/self/exe").string();
  // Size 1 has room for the terminator alone and gives an empty string, 5 gives four characters,
  // and the full length is one byte short of fitting.
  struct Case {
    DWORD size;
  } cases[] = {{1}, {5}, {static_cast<DWORD>(full.size())}};
  for (const Case& c : cases) {
    char path[512];
    // Filled with a visible character so that a missing terminator shows up as extra text in the
    // comparison below.
    std::fill(std::begin(path), std::end(path), 'x');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(nullptr, path, c.size), c.size);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(path), full.substr(0, c.size - 1));
  }
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Exactly fits with its terminator.
  char fits[512];
  EXPECT_EQ(GetModuleFileNameA(nullptr, fits, static_cast<DWORD>(full.size() + 1)), full.size());
}

TEST(SetErrorMode, ReturnsThePreviousMode) {
  UINT original = SetErrorMode(SEM_FAILCRITICALERRORS);
  EXPECT_EQ(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX), SEM_FAILCRITICALERRORS);
  // Puts the original mode back, as the mode is shared by the whole process.
  EXPECT_EQ(SetErrorMode(original), SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

}  // namespace
