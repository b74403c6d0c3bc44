/*
 * Checks the system message texts, mostly through a helper that asks for an allocated text, copies
 * it and frees it. One test collects the error codes from the Win32 headers and asks for the text
 * of each. The others cover unknown codes, a buffer supplied by the caller, and the flags and
 * languages that are refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "win32/base.h"

namespace {

constexpr DWORD kServiceHostFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY;

// The text the service host asks for, or nothing.
std::optional<std::string> SystemText(DWORD code) {
  // With the allocate flag the buffer argument is really the address of this pointer, hence the
  // cast in the call. FormatMessageA stores the new block's address through it.
  char* text = nullptr;
  DWORD length = FormatMessageA(kServiceHostFlags, nullptr, code, 0, reinterpret_cast<LPSTR>(&text),
                                0, nullptr);
  // A length of zero means that nothing was allocated, so there is nothing to free.
  if (length == 0) return std::nullopt;
  std::string copy(text, length);
  EXPECT_EQ(LocalFree(text), nullptr);
  return copy;
}

// The three flags are 0x100, 0x1000 and 0x2000, which add up to 0x3100.
TEST(FormatMessage, FlagsAreTheOnesTheServiceHostPasses) { EXPECT_EQ(kServiceHostFlags, 0x3100u); }

// Every error code declared in the Win32 headers has a text; the headers are read as they are,
// so a code added later without a text fails here.
TEST(FormatMessage, EveryDeclaredErrorCodeHasATextEndingInCrLf) {
  std::filesystem::path headers = NTORSA_WIN32_INCLUDE_DIR;
  // Group 1 is the name and group 2 the value, in hex or decimal.
  std::regex declaration(R"(constexpr\s+DWORD\s+(ERROR_\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;)");
  int codes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(headers)) {
    if (entry.path().extension() != ".h") continue;
    std::ifstream file(entry.path());
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
      // Base 0 makes stoul go by the prefix, so both "0x10" and "16" give 16.
      DWORD code = static_cast<DWORD>(std::stoul((*it)[2].str(), nullptr, 0));
      auto message = SystemText(code);
      ASSERT_TRUE(message.has_value()) << (*it)[1] << " (" << code << ") has no text";
      // At least one character besides the closing CR and LF.
      ASSERT_GE(message->size(), 3u);
      EXPECT_EQ(message->substr(message->size() - 2), "\r\n") << (*it)[1];
      // The first line break is also the final one, so the text is a single line: in "No.\r\n", of
      // size 5, it is found at 3.
      EXPECT_EQ(message->find_first_of("\r\n"), message->size() - 2) << (*it)[1];
      ++codes;
    }
  }
  // Without this the test would pass when the pattern matches nothing.
  EXPECT_GT(codes, 0) << "no declarations found under " << headers;
}

TEST(FormatMessage, UnknownCodeHasNoText) {
  for (DWORD code : {4u, 999u, 0x20000001u, 0xFFFFFFFFu}) {
    SetLastError(0);
    // A marker that is never dereferenced; it only shows whether the call stored a pointer.
    char* text = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(FormatMessageA(kServiceHostFlags, nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(text, reinterpret_cast<char*>(0x1)) << "nothing is allocated for no text";
  }
}

TEST(FormatMessage, IntoACallersBuffer) {
  std::string expected = *SystemText(ERROR_SERVICE_EXISTS);
  char buffer[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                ERROR_SERVICE_EXISTS, 0, buffer, sizeof buffer, nullptr);
  // The returned length leaves out the terminator.
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(std::string(buffer), expected);
  // Too small for the text and its terminator: nothing is written.
  char small[8] = "intact";
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_SERVICE_EXISTS, 0, small,
                           sizeof small, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "intact");
}

TEST(FormatMessage, RefusesWhatItDoesNotKeep) {
  // Two sources that are not kept, no source at all, and a language outside the accepted ones.
  struct Case {
    DWORD flags;
    DWORD language;
    DWORD error;
  } cases[] = {
      {FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING, 0, ERROR_INVALID_PARAMETER},
      {FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, 0, ERROR_INVALID_PARAMETER},
      {FORMAT_MESSAGE_ALLOCATE_BUFFER, 0, ERROR_INVALID_PARAMETER},
      {kServiceHostFlags, 0x040C, ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    EXPECT_EQ(FormatMessageA(c.flags, nullptr, ERROR_ACCESS_DENIED, c.language,
                             reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The same code has a text under accepted flags and language, so the refusals above were not due
  // to a missing message.
  EXPECT_TRUE(SystemText(ERROR_ACCESS_DENIED).has_value());
}

}  // namespace
