// The command blocks byte for byte, and the find-or-install logic, against a scripted
// Service Layer.
#include "dmi/dmi_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "dmi/command_blocks.h"
#include "tests/support/fake_host.h"
#include "kernel/byte_fields.h"
#include "kernel/service_state.h"

namespace {

// What a word of a block is expected to hold.
enum class Expect { kValue, kResponseBuffer, kCompletion, kNoOp, kRequestCallback, kCiNoOp, kKept };

// One expected 32-bit word at a byte offset. Value counts only for kValue; for the other kinds
// Resolve works out the number when the check runs, because handles are not known when the table
// is written.
struct Word {
  std::size_t Offset;
  Expect Kind;
  std::uint32_t Value;
};

constexpr std::uint8_t kOldByte = 0xAB;  // what the buffer held before a block that is not cleared
constexpr std::uint32_t kOldWord = 0xABABABAB;

// Never called by these tests; only its handle has to turn up in the block.
std::uint32_t TestRequestCallback(void*) { return 0; }

// Gives the client a state with real buffers and a semaphore, published through CurrentState
// because RegisterCi, UnregisterCi and CompletionCallback look there.
class DmiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFreshStateDirectory();
    ::unsetenv("WIN32DMIPATH");
    // The pattern makes untouched bytes visible: a word that a builder skips reads back as
    // kOldWord, while a cleared one reads 0.
    std::memset(command_, kOldByte, sizeof command_);
    std::memset(response_, 0, sizeof response_);
    state_.CommandBuffer = command_;
    state_.ResponseBuffer = response_;
    // The count starts at 0, so InvokeAndWait blocks until CompletionCallback has released the
    // semaphore once.
    state_.CompletionSemaphore = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
    CurrentState = &state_;
    fake_.SetCompletion(fake_.HandleOf(reinterpret_cast<const void*>(CompletionCallback)));
  }
  void TearDown() override {
    // Completions still running must end first, since CompletionCallback reads CurrentState and
    // releases the semaphore that is closed next.
    fake_.JoinCompletions();
    CloseHandle(state_.CompletionSemaphore);
    CurrentState = nullptr;
    ::unsetenv("WIN32DMIPATH");
  }

  // Turns a table entry into the number the block should hold. kept is what a kKept word must
  // equal, normally the old fill pattern.
  std::uint32_t Resolve(const Word& word, std::uint32_t kept) {
    switch (word.Kind) {
      case Expect::kValue:
        return word.Value;
      case Expect::kResponseBuffer:
        return fake_.HandleOf(response_);
      case Expect::kCompletion:
        return fake_.HandleOf(reinterpret_cast<const void*>(CompletionCallback));
      case Expect::kNoOp:
        return fake_.HandleOf(reinterpret_cast<const void*>(NoOpCallback));
      case Expect::kRequestCallback:
        return fake_.HandleOf(reinterpret_cast<const void*>(TestRequestCallback));
      case Expect::kCiNoOp:
        return fake_.HandleOf(reinterpret_cast<const void*>(CiNoOpCallback));
      case Expect::kKept:
        return kept;
    }
    return 0;
  }

  // Every word the table names, as DmiInvoke saw the buffer.
  void ExpectBlock(const FakeHost::SentBlock& sent, const std::vector<Word>& table,
                   std::uint32_t kept = kOldWord) {
    // Only offsets named in the table are compared, so a word missing from it goes unchecked.
    for (const Word& word : table) {
      EXPECT_EQ(GetWord(sent.Buffer, word.Offset), Resolve(word, kept))
          << "command " << sent.Command << " offset " << word.Offset;
    }
  }

  // Reads a string stored as a 32-bit count, then the characters, then a NUL that the count leaves
  // out. For a count of 36 at offset 80, the text fills bytes 84 to 119 and the NUL is byte 120.
  std::string CountedString(const FakeHost::SentBlock& sent, std::size_t offset) {
    const std::uint32_t count = GetWord(sent.Buffer, offset);
    EXPECT_EQ(sent.Buffer[offset + 4 + count], 0) << "the string ends in a NUL";
    return std::string(reinterpret_cast<const char*>(sent.Buffer.data()) + offset + 4, count);
  }

  FakeHost fake_;
  ServiceState state_{};
  std::uint8_t command_[COMMAND_BUFFER_SIZE];
  std::uint8_t response_[RESPONSE_BUFFER_SIZE];
};

// Covers from up to but not including to, in steps of one word: ZeroWords(44, 64) yields 44, 48,
// 52, 56 and 60.
std::vector<Word> ZeroWords(std::size_t from, std::size_t to) {
  std::vector<Word> words;
  for (std::size_t offset = from; offset < to; offset += 4)
    words.push_back({offset, Expect::kValue, 0});
  return words;
}

std::vector<Word> Join(std::vector<Word> a, const std::vector<Word>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DmiClientTest, RegisterManagementBlockAndHandle) {
  std::uint32_t handle = 0;
  ASSERT_EQ(RegisterManagement(&state_, &handle), 0u);
  EXPECT_EQ(handle, 77u);
  ASSERT_EQ(fake_.sent().size(), 1u);
  ExpectBlock(fake_.sent()[0], Join({{0, Expect::kValue, 0x444D4931},
                                     {4, Expect::kValue, 256},
                                     {8, Expect::kValue, 72},
                                     {12, Expect::kValue, 0},
                                     {16, Expect::kValue, 1},
                                     {20, Expect::kValue, 0},
                                     {24, Expect::kValue, 0},
                                     {28, Expect::kValue, 1024},
                                     {32, Expect::kResponseBuffer, 0},
                                     {36, Expect::kValue, 1},
                                     {40, Expect::kValue, 0},
                                     {64, Expect::kCompletion, 0},
                                     {68, Expect::kNoOp, 0}},
                                    ZeroWords(44, 64)));
  // The first word is stored lowest byte first, so 0x444D4931 begins with 0x31 and ends with 0x44.
  EXPECT_EQ(fake_.sent()[0].Buffer[0], 0x31);
  EXPECT_EQ(fake_.sent()[0].Buffer[3], 0x44);
  EXPECT_EQ(fake_.sent()[0].Buffer[72], kOldByte) << "only the first 72 bytes are cleared";
}

TEST_F(DmiClientTest, RegisterManagementStatusAndRefusal) {
  // An answer holds DmiInvoke's own result, then the status left in the block, then the handle or
  // id handed back. Here the command is accepted but ends with status 300, so the 77 must not
  // reach the caller.
  fake_.answers[REGISTER_MGMT] = {0, 300, 77};
  std::uint32_t handle = 0;
  EXPECT_EQ(RegisterManagement(&state_, &handle), 300u);
  EXPECT_EQ(handle, 0u) << "no handle read from a failed registration";

  fake_.JoinCompletions();
  fake_.answers[REGISTER_MGMT] = {0x1234, 0, 77};
  EXPECT_EQ(RegisterManagement(&state_, &handle), 0x1234u);
  // Refused by DmiInvoke itself: nothing completes, so nothing is waited for.
  fake_.JoinCompletions();
  // A zero timeout only probes the count. It is 0 because the first call used up its one
  // completion and the refused call produced none.
  EXPECT_EQ(WaitForSingleObject(state_.CompletionSemaphore, 0), WAIT_TIMEOUT);
}

// Same 72-byte length as the registration, but the management handle 77 goes in at offset 12 and
// both callback words are zero.
TEST_F(DmiClientTest, UnregisterManagementBlock) {
  EXPECT_EQ(UnregisterManagement(&state_, 77), 0u);
  ASSERT_EQ(fake_.sent().size(), 1u);
  ExpectBlock(fake_.sent()[0], Join({{0, Expect::kValue, 0x444D4931},
                                     {4, Expect::kValue, 257},
                                     {8, Expect::kValue, 72},
                                     {12, Expect::kValue, 77},
                                     {16, Expect::kValue, 1},
                                     {28, Expect::kValue, 1024},
                                     {32, Expect::kResponseBuffer, 0},
                                     {36, Expect::kValue, 1},
                                     {64, Expect::kValue, 0},
                                     {68, Expect::kValue, 0}},
                                    Join(ZeroWords(20, 28), ZeroWords(40, 64))));
}

// 999 in the block's status is lost and the call still returns 0, while 41 from DmiInvoke itself
// is passed on.
TEST_F(DmiClientTest, UnregisterManagementIgnoresStatus) {
  fake_.answers[UNREGISTER_MGMT] = {0, 999, 0};
  EXPECT_EQ(UnregisterManagement(&state_, 77), 0u);
  fake_.answers[UNREGISTER_MGMT] = {41, 0, 0};
  EXPECT_EQ(UnregisterManagement(&state_, 77), 41u);
}

// The word at 68 gives the offset of the class string, 80. Its count takes 4 bytes and its 36
// characters start at 84, so they end at 120, the stated length.
TEST_F(DmiClientTest, FindComponentBlockIs120Bytes) {
  std::uint32_t id = 0;
  ASSERT_EQ(FindComponent(&state_, COMPONENT_CLASS, 77, &id), 0u);
  EXPECT_EQ(id, 5u);
  const auto sent = fake_.sent().at(0);
  ExpectBlock(sent, Join({{0, Expect::kValue, 0x444D4931},
                          {4, Expect::kValue, 514},
                          {8, Expect::kValue, 120},
                          {12, Expect::kValue, 77},
                          {16, Expect::kValue, 2},
                          {28, Expect::kValue, 1024},
                          {32, Expect::kResponseBuffer, 0},
                          {36, Expect::kValue, 1},
                          {64, Expect::kValue, 0},
                          {68, Expect::kValue, 80},
                          {72, Expect::kValue, 0},
                          {76, Expect::kValue, 0},
                          {80, Expect::kValue, 36}},
                         Join(ZeroWords(20, 28), ZeroWords(40, 64))));
  EXPECT_EQ(CountedString(sent, 80), "Varnell|VarOrsaMassStorageSystem|002");
}

// Find answered every way: by DmiInvoke itself or as the block's Status.
struct FindCase {
  const char* Name;
  FakeCommandAnswer Find;
  std::uint32_t Result;
  bool InstallSent;
  std::uint32_t ComponentId;
};

// The fake's find answers carry id 5 and its install hands back 6, so the id shows which command
// supplied it. An expected 0 means the caller's variable was never written.
class FindOrInstallTest : public DmiClientTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindOrInstallTest, FindsOrInstalls) {
  const FindCase& c = GetParam();
  fake_.answers[FIND_COMPONENT_BY_CLASS] = c.Find;
  std::uint32_t id = 0;
  EXPECT_EQ(FindOrInstallComponent(&state_, MIF_FILE_NAME, COMPONENT_CLASS, 77, &id), c.Result);
  EXPECT_EQ(id, c.ComponentId);
  const auto sent = fake_.sent();
  // A find is sent in each case; a second block appears only when the search reported no
  // component.
  ASSERT_EQ(sent.size(), c.InstallSent ? 2u : 1u);
  if (c.InstallSent) {
    EXPECT_EQ(sent[1].Command, INSTALL_COMPONENT);
  }
}

// 258 leads to an install whether it arrives as the block's status or as DmiInvoke's result, and
// the 5 beside it is ignored. Other failures, 300 and 17, come back as they are and nothing is
// installed.
INSTANTIATE_TEST_SUITE_P(Answers, FindOrInstallTest,
                         ::testing::Values(FindCase{"Found", {0, 0, 5}, 0, false, 5},
                                           FindCase{"FoundWithStatus1", {0, 1, 5}, 0, false, 5},
                                           FindCase{"NoneAsStatus", {0, 258, 5}, 0, true, 6},
                                           FindCase{"NoneFromInvoke", {258, 0, 5}, 0, true, 6},
                                           FindCase{"OtherStatus", {0, 300, 5}, 300, false, 0},
                                           FindCase{"RefusedByInvoke", {17, 0, 5}, 17, false, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The answer offers id 6, but DmiInvoke's 301 means the block is not read back, so id keeps its 0.
TEST_F(DmiClientTest, FailedInstallLeavesComponentUnset) {
  fake_.answers[FIND_COMPONENT_BY_CLASS] = {0, 258, 0};
  fake_.answers[INSTALL_COMPONENT] = {301, 0, 6};
  std::uint32_t id = 0;
  EXPECT_EQ(FindOrInstallComponent(&state_, MIF_FILE_NAME, COMPONENT_CLASS, 77, &id), 301u);
  EXPECT_EQ(id, 0u);
}

// Length is the block's stated size, 92 plus the path's characters: the 26 of
// "c:\dmi\varnell\varorsa.mif" give 118.
struct InstallCase {
  const char* Name;
  const char* Root;  // null: WIN32DMIPATH unset
  const char* Path;
  std::uint32_t Length;
};

class InstallBlockTest : public DmiClientTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallBlockTest, Bytes) {
  const InstallCase& c = GetParam();
  if (c.Root != nullptr) ::setenv("WIN32DMIPATH", c.Root, 1);
  // Status 258 makes the search find nothing, which is the only way to reach the install.
  fake_.answers[FIND_COMPONENT_BY_CLASS] = {0, 258, 0};
  std::uint32_t id = 0;
  ASSERT_EQ(FindOrInstallComponent(&state_, MIF_FILE_NAME, COMPONENT_CLASS, 77, &id), 0u);
  EXPECT_EQ(id, 6u) << "the id is read back from the block itself";
  // Block 0 is the find, block 1 the install.
  const auto sent = fake_.sent().at(1);
  const std::uint32_t p = static_cast<std::uint32_t>(std::strlen(c.Path));
  ExpectBlock(sent, Join({{0, Expect::kValue, 0x444D4931},
                          {4, Expect::kValue, 1026},
                          {8, Expect::kValue, c.Length},
                          {12, Expect::kValue, 0},
                          {16, Expect::kValue, 0},
                          {28, Expect::kValue, 0},
                          {32, Expect::kValue, 0},
                          {36, Expect::kValue, 0},
                          {64, Expect::kValue, 0},
                          {68, Expect::kValue, 1},
                          {72, Expect::kValue, 2},
                          {76, Expect::kValue, 80},
                          {80, Expect::kValue, p}},
                         Join(ZeroWords(20, 28), ZeroWords(40, 64))));
  EXPECT_EQ(c.Length, 92 + p);
  EXPECT_EQ(CountedString(sent, 80), c.Path);
}

// The root is joined as it stands: a trailing backslash ends up doubled, and an empty value counts
// as set, so the path begins with a backslash instead of falling back to the default directory.
INSTANTIATE_TEST_SUITE_P(
    MifPaths, InstallBlockTest,
    ::testing::Values(InstallCase{"Unset", nullptr, "c:\\dmi\\varnell\\varorsa.mif", 118},
                      InstallCase{"Set", "d:\\dmi", "d:\\dmi\\mifs\\backup\\varorsa.mif", 122},
                      InstallCase{"TrailingBackslash", "d:\\dmi\\",
                                  "d:\\dmi\\\\mifs\\backup\\varorsa.mif", 123},
                      InstallCase{"Empty", "", "\\mifs\\backup\\varorsa.mif", 116}),
    [](const auto& info) { return std::string(info.param.Name); });

// The path's characters start at offset 84 and need a NUL after them, so a 256-byte buffer has
// room for 256 - 84 - 1 = 171. The root of 2 + 145 characters plus 13 for "\mifs\backup\" and 11
// for the file name gives exactly that.
TEST_F(DmiClientTest, LongestMifPathFitsAndOneMoreIsRefused) {
  fake_.answers[FIND_COMPONENT_BY_CLASS] = {0, 258, 0};
  std::uint32_t id = 0;
  ::setenv("WIN32DMIPATH", ("d:" + std::string(145, 'x')).c_str(), 1);  // P = 171
  ASSERT_EQ(FindOrInstallComponent(&state_, MIF_FILE_NAME, COMPONENT_CLASS, 77, &id), 0u);
  const auto sent = fake_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(GetWord(sent[1].Buffer, 80), 171u);
  EXPECT_EQ(sent[1].Buffer[255], 0) << "the NUL is the buffer's last byte";

  fake_.JoinCompletions();
  // Cleared so that the check below proves the refused install wrote no id.
  id = 0;
  ::setenv("WIN32DMIPATH", ("d:" + std::string(146, 'x')).c_str(), 1);  // P = 172
  EXPECT_EQ(FindOrInstallComponent(&state_, MIF_FILE_NAME, COMPONENT_CLASS, 77, &id),
            COMMAND_BLOCK_TOO_LONG);
  EXPECT_EQ(id, 0u);
  // Two blocks come from the first call and one find from the second.
  EXPECT_EQ(fake_.sent().size(), 3u) << "the find went out, the install did not";
}

// This block is built over the buffer without clearing it, so words 20, 24 and 40 to 60 must still
// show the fill pattern.
TEST_F(DmiClientTest, RegisterCiBlockKeepsUnlistedFields) {
  ASSERT_EQ(RegisterCi(5, 15, TestRequestCallback), 0u);
  EXPECT_EQ(state_.Contexts[1].CiHandle, 99u);
  const auto sent = fake_.sent().at(0);
  std::vector<Word> table = {{0, Expect::kValue, 0x444D4931},  {4, Expect::kValue, 1024},
                             {8, Expect::kValue, 208},         {12, Expect::kValue, 0},
                             {16, Expect::kValue, 0},          {20, Expect::kKept, 0},
                             {24, Expect::kKept, 0},           {28, Expect::kValue, 1024},
                             {32, Expect::kResponseBuffer, 0}, {36, Expect::kValue, 1},
                             {64, Expect::kValue, 5},          {68, Expect::kRequestCallback, 0},
                             {72, Expect::kCiNoOp, 0},         {76, Expect::kValue, 15}};
  for (std::size_t offset = 40; offset < 64; offset += 4)
    table.push_back({offset, Expect::kKept, 0});
  // Fifteen groups of two words each follow the count at 76: the group's number, counted from 1,
  // then 0. The last pair, for group 15, sits at 192 and 196.
  for (std::uint32_t i = 0; i < 15; ++i) {
    table.push_back({80 + 8 * i, Expect::kValue, i + 1});
    table.push_back({84 + 8 * i, Expect::kValue, 0});
  }
  ExpectBlock(sent, table);
}

// The response buffer is seeded by hand because the command is refused with 302. RegisterCi still
// copies the word at offset 8 into CiHandle, so the handle field can be set even when registration
// failed.
TEST_F(DmiClientTest, RegisterCiKeepsHandleWhateverTheResult) {
  fake_.answers[REGISTER_CI] = {302, 0, 0};
  PutWord({response_, RESPONSE_BUFFER_SIZE}, 8, 1234);
  EXPECT_EQ(RegisterCi(5, 15, TestRequestCallback), 302u);
  EXPECT_EQ(state_.Contexts[1].CiHandle, 1234u);
}

// The second block is written over the first in the same buffer, so the words it does not set
// still hold registration data.
TEST_F(DmiClientTest, UnregisterCiBlockAfterRegisterCi) {
  ASSERT_EQ(RegisterCi(5, 15, TestRequestCallback), 0u);
  const auto registered = fake_.sent().at(0);
  EXPECT_EQ(UnregisterCi(99), 0u);
  const auto sent = fake_.sent().at(1);
  ExpectBlock(sent, {{0, Expect::kValue, 0x444D4931},
                     {4, Expect::kValue, 1025},
                     {8, Expect::kValue, 88},
                     {12, Expect::kValue, 0},
                     {16, Expect::kValue, 0},
                     {28, Expect::kValue, 1024},
                     {32, Expect::kResponseBuffer, 0},
                     {36, Expect::kValue, 1},
                     {64, Expect::kValue, 99}});
  // Compared with the earlier block instead of the fill pattern: offset 68 still holds the request
  // callback's handle and offset 76 the group count 15.
  for (std::size_t offset : {20, 24, 40, 44, 48, 52, 56, 60, 68, 72, 76, 80, 84}) {
    EXPECT_EQ(GetWord(sent.Buffer, offset), GetWord(registered.Buffer, offset))
        << "offset " << offset << " keeps what the buffer held";
  }
}

}  // namespace
