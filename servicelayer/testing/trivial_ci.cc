// trivial_ci: a small instrumentation that finds or installs the component, registers as
// its instrumentation and answers from a fixed table, the way the service does: requests go
// through a one-slot mailbox to a worker thread, which replies.
//
//   trivial_ci [--silent] [--indicate N] [--groups N]
//     --silent       take requests but never answer them
//     --indicate N   send N event indications once registered
//     --devices N    answer for N devices (rows of groups 5 and 15) instead of 3
//     --silent-after N  answer the first N requests, then none (a walk that stops midway)
// Prints "found N" or "installed N", then "registered H", then "released K" as indication
// blocks come back; runs until stdin closes or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dmiapi.h"
#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"

namespace {

using sl::wire::WriteWord;

std::mutex mutex;
// Shared by main, waiting for completions, and the worker, waiting for requests. Hence notify_all:
// notify_one could wake the thread whose condition is still false.
std::condition_variable wake;
int completions = 0;                 // guarded by mutex
std::deque<std::uint8_t*> requests;  // guarded by mutex
int released = 0;                    // guarded by mutex
// Set from the arguments before the worker starts and only read afterwards, so it needs no lock.
bool silent = false;
long answers_left = -1;  // worker thread only; -1: no limit

// Counts instead of setting a flag, so a completion that comes before WaitCompletion is called is
// not lost.
std::uint32_t OnCompletion(void*) {
  std::lock_guard lock(mutex);
  ++completions;
  wake.notify_all();
  return 0;
}

std::uint32_t NoOp(void*) { return 0; }
std::uint32_t CiNoOp() { return 0; }

// Only queues the pointer, without copying the block, and returns at once; the answer is written
// into that same block later by the worker.
std::uint32_t OnRequest(void* request) {
  std::lock_guard lock(mutex);
  requests.push_back(static_cast<std::uint8_t*>(request));
  wake.notify_all();
  return 0;
}

// Frees with std::free because main allocates the indications with malloc. Printing under the lock
// keeps the numbers in order.
void OnReleased(void* block) {
  std::free(block);
  std::lock_guard lock(mutex);
  ++released;
  std::printf("released %d\n", released);
  std::fflush(stdout);
}

// Uses up one completion, so it must be called exactly once for each command that reports through
// OnCompletion. It waits without a time limit.
void WaitCompletion() {
  std::unique_lock lock(mutex);
  wake.wait(lock, [] { return completions > 0; });
  --completions;
}

// The offset must leave four bytes inside the block: the optional is dereferenced unchecked.
std::uint32_t Word(const std::vector<std::uint8_t>& block, std::size_t offset) {
  return *sl::wire::ReadWord(block, offset);
}

// Writes only the common head; fields of the command's own keep what an earlier command left,
// which is why main clears the block between commands. The response is passed as a handle to its
// data, so the vector must not be resized while the command runs.
void Head(std::vector<std::uint8_t>& block, std::uint32_t command, std::uint32_t length,
          std::uint32_t mgmt, std::vector<std::uint8_t>& response) {
  WriteWord(block, command_head::kLevelCheck, DMI_LEVEL_CHECK);
  WriteWord(block, command_head::kCommand, command);
  WriteWord(block, command_head::kCommandLength, length);
  WriteWord(block, command_head::kMgmtHandle, mgmt);
  WriteWord(block, command_head::kResponseBufferLength,
            static_cast<std::uint32_t>(response.size()));
  WriteWord(block, command_head::kResponseBuffer, DmiHandleOf(response.data()));
  WriteWord(block, command_head::kRequestCount, 1);
}

// The count leaves out the terminating zero, which is copied all the same. The block must hold
// offset + 4 + size + 1 bytes, as memcpy checks nothing.
void PutCounted(std::vector<std::uint8_t>& block, std::size_t offset, const std::string& text) {
  WriteWord(block, offset, static_cast<std::uint32_t>(text.size()));
  std::memcpy(block.data() + offset + 4, text.c_str(), text.size() + 1);
}

// Each call comes before the worker is started, so std::exit can destroy the globals without the
// worker waiting on them.
[[noreturn]] void Fail(const char* what, std::uint32_t status) {
  std::printf("failed %s %u\n", what, status);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int indications = 0;
  // Static so that the worker's lambda, which captures nothing, can use it.
  static int devices = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silent") == 0) silent = true;
    if (std::strcmp(argv[i], "--indicate") == 0 && i + 1 < argc) indications = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc) devices = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--silent-after") == 0 && i + 1 < argc) {
      answers_left = std::atol(argv[++i]);
    }
  }
  std::vector<std::uint8_t> block(256), response(1024);

  Head(block, REGISTER_MGMT, 72, 0, response);
  WriteWord(block, register_mgmt_block::kCompletionCallback, DmiHandleOf(&OnCompletion));
  WriteWord(block, register_mgmt_block::kNoOpCallback, DmiHandleOf(&NoOp));
  // A command can fail twice: by DmiInvoke's return value, after which no completion is awaited,
  // or by the status in the block, read only once the completion has come.
  if (std::uint32_t status = DmiInvoke(block.data())) Fail("register_mgmt", status);
  WaitCompletion();
  if (Word(block, command_head::kStatus) != 0)
    Fail("register_mgmt", Word(block, command_head::kStatus));
  // Taken out now because the next command reuses the response buffer.
  std::uint32_t mgmt = Word(response, register_mgmt_block::kManagementHandleInResponse);

  const std::string class_string = "Varnell|VarOrsaMassStorageSystem|002";
  std::fill(block.begin(), block.end(), 0);
  // The 36 characters of the class string make the length 120: the string starts at 80, with 4
  // bytes of count before its text.
  Head(block, FIND_COMPONENT_BY_CLASS, 84 + class_string.size(), mgmt, response);
  WriteWord(block, find_component_block::kClassStringOffset, 80);
  PutCounted(block, 80, class_string);
  if (std::uint32_t status = DmiInvoke(block.data())) Fail("find", status);
  WaitCompletion();
  std::uint32_t component = 0;
  if (Word(block, command_head::kStatus) == 0) {
    component = Word(response, find_component_block::kComponentIdInResponse);
    std::printf("found %u\n", component);
  } else if (Word(block, command_head::kStatus) == 258) {
    const std::string path = "c:\\dmi\\varnell\\varorsa.mif";
    std::fill(block.begin(), block.end(), 0);
    std::vector<std::uint8_t> none;
    // This command gets no response buffer: the empty vector gives length 0 and the handle is then
    // set to 0. The component's id is read from the block itself as soon as DmiInvoke returns,
    // with no completion to wait for.
    Head(block, INSTALL_COMPONENT, 92 + path.size(), 0, none);
    WriteWord(block, command_head::kResponseBuffer, 0);
    WriteWord(block, install_component_block::kFileCount, 1);
    WriteWord(block, install_component_block::kFileType, 2);
    WriteWord(block, install_component_block::kFileDataOffset, 80);
    PutCounted(block, 80, path);
    if (std::uint32_t status = DmiInvoke(block.data())) Fail("install", status);
    component = Word(block, install_component_block::kComponentId);
    std::printf("installed %u\n", component);
  } else {
    Fail("find", Word(block, command_head::kStatus));
  }

  std::fill(block.begin(), block.begin() + 72, 0);
  Head(block, UNREGISTER_MGMT, 72, mgmt, response);
  if (std::uint32_t status = DmiInvoke(block.data())) Fail("unregister_mgmt", status);
  // Waited for although nothing is read from it, so that the block is free for reuse and no
  // completion is left over.
  WaitCompletion();

  // 88 bytes and 15 group entries of 8 make 208, within the block's 256.
  Head(block, REGISTER_CI, 88 + 8 * 15, 0, response);
  WriteWord(block, register_ci_block::kComponentId, component);
  WriteWord(block, register_ci_block::kRequestCallback, DmiHandleOf(&OnRequest));
  WriteWord(block, register_ci_block::kSecondCallback, DmiHandleOf(&CiNoOp));
  WriteWord(block, register_ci_block::kGroupCount, 15);
  // Each entry is a pair of words, the group number 1 to 15 and a zero.
  for (std::uint32_t i = 0; i < 15; ++i) {
    WriteWord(block, register_ci_block::kGroups + 8 * i, i + 1);
    WriteWord(block, register_ci_block::kGroups + 8 * i + 4, 0);
  }
  if (std::uint32_t status = DmiInvoke(block.data())) Fail("register_ci", status);
  std::uint32_t ci_handle = Word(response, register_ci_block::kCiHandleInResponse);
  std::printf("registered %u\n", ci_handle);
  std::fflush(stdout);

  for (int i = 0; i < indications; ++i) {
    auto bytes = sl::testing::SampleIndication(component, static_cast<std::uint32_t>(i + 1), 32,
                                               DmiHandleOf(&OnReleased));
    auto* indication = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(indication, bytes.data(), bytes.size());
    // With status 0 the block is left to OnReleased, which may run at once on another thread, so
    // it is not touched again; with a failure it is still ours to free.
    if (std::uint32_t status = DmiIndicate(indication)) {
      std::free(indication);
      Fail("indicate", status);
    }
  }

  // The worker: answers one request at a time, as the service's dispatcher does.
  std::thread([] {
    // The table belongs to this thread alone, so sets and the row memory need no lock.
    sl::testing::FixedTableCi table = sl::testing::FixedTableCi::Sample(devices);
    std::uint8_t reply[12];
    for (;;) {
      std::uint8_t* request;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [] { return !requests.empty(); });
        request = requests.front();
        requests.pop_front();
      }
      // The request is already off the queue, so it is dropped and its sender gets no reply. With
      // a limit of 2 the count goes 2, 1, 0 and the third request is the first dropped; -1 never
      // reaches 0.
      if (silent || answers_left == 0) continue;
      if (answers_left > 0) --answers_left;
      std::uint32_t status = table.Answer(request);
      // The reply is three words: level check, handle of the request, status. The answer's data is
      // already in the request block.
      std::span<std::uint8_t> r(reply, sizeof reply);
      WriteWord(r, 0, DMI_LEVEL_CHECK);
      WriteWord(r, 4, DmiHandleOf(request));
      WriteWord(r, 8, status);
      // The callback comes from the request itself; its word must lie in the first 64 bytes, as
      // the result is dereferenced unchecked.
      auto callback = reinterpret_cast<DmiReplyCallback>(
          DmiAddressOf(*sl::wire::ReadWord({request, 64}, ci_request::kReplyCallback)));
      callback(reply);
    }
  }).detach();

  char byte;
  // Input is read only to notice its end; the bytes themselves are ignored.
  while (::read(0, &byte, 1) > 0) {
  }
  std::fill(block.begin(), block.begin() + 88, 0);
  Head(block, UNREGISTER_CI, 88, 0, response);
  WriteWord(block, unregister_ci_block::kCiHandle, ci_handle);
  DmiInvoke(block.data());
  std::printf("unregistered\n");
  std::fflush(stdout);
  // The worker still waits on the condition variable; destroying it at exit would hang.
  std::_Exit(0);
}
