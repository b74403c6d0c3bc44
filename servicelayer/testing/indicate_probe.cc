// indicate_probe: hands event indications to the Service Layer as the service does, with
// nothing else of the service around them, for the tests of their delivery.
//
//   indicate_probe COUNT [--first N] [--wait-ms MS] [--file-limit BYTES] [--start]
//                  [--bursts B --pause-ms MS] [--each] [--refused]
//     COUNT         indications of devices N, N+1, ... (severity 32, component 1)
//     --bursts      send COUNT B times (devices numbered on), MS apart, as polls would
//     --each        print "released-device D" as each block is released
//     --wait-ms     how long to wait for their blocks' release before exiting (0: none)
//     --file-limit  the largest file this process may write (a disk that is full)
//     --start       deliver what an earlier run left in the spool, as a DmiInvoke would
//     --refused     indications that dmisl refuses (an event body of no row): lost for good
// Prints "taken D S" for each (device, DmiIndicate's status), then "released K" when all
// taken blocks are released or the wait has run out.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dmiapi.h"
#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"

namespace {

std::atomic<int> released{0};
std::atomic<bool> print_each{false};
bool refused = false;

void Release(void* block) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  if (print_each.load()) {
    std::uint32_t device;
    std::memcpy(&device, bytes + 216, 4);  // the event state key
    std::printf("released-device %u\n", device);
    std::fflush(stdout);
  }
  delete[] bytes;
  released.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: indicate_probe COUNT [--first N] [--wait-ms MS] "
                 "[--file-limit BYTES] [--start]\n");
    return 2;
  }
  int count = std::atoi(argv[1]);
  int first = 1;
  long wait_ms = 10000;
  int bursts = 1;
  long pause_ms = 0;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--first" && i + 1 < argc) {
      first = std::atoi(argv[++i]);
    } else if (option == "--wait-ms" && i + 1 < argc) {
      wait_ms = std::atol(argv[++i]);
    } else if (option == "--file-limit" && i + 1 < argc) {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = std::strtoull(argv[++i], nullptr, 10);
      ::setrlimit(RLIMIT_FSIZE, &limit);
    } else if (option == "--bursts" && i + 1 < argc) {
      bursts = std::atoi(argv[++i]);
    } else if (option == "--pause-ms" && i + 1 < argc) {
      pause_ms = std::atol(argv[++i]);
    } else if (option == "--refused") {
      refused = true;
    } else if (option == "--each") {
      print_each = true;
    } else if (option == "--start") {
      std::uint8_t not_a_command[256] = {};
      DmiInvoke(not_a_command);  // refused, but the spool's delivery starts
    }
  }
  int taken = 0;
  for (int device = first; device < first + count * bursts; ++device) {
    if (device > first && (device - first) % count == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    auto bytes = sl::testing::SampleIndication(1, static_cast<std::uint32_t>(device), 32,
                                               DmiHandleOf(&Release));
    if (refused) {
      namespace ind = sl::blocks::indication;
      std::uint32_t body = *sl::wire::ReadWord(bytes, ind::kBodyOffset);
      sl::wire::WriteWord(bytes, body + ind::kBodyRowCount, 0);
    }
    auto* block = new std::uint8_t[bytes.size()];
    std::memcpy(block, bytes.data(), bytes.size());
    DMI_STATUS status = DmiIndicate(block);
    if (status != 0 || !print_each.load()) {
      std::printf("taken %d %u\n", device, status);
      std::fflush(stdout);
    }
    if (status == 0) {
      ++taken;
    } else {
      delete[] block;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (released.load() < taken && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("released %d\n", released.load());
  std::fflush(stdout);
  return 0;
}
