/*
 * Runs a private tgtd on loopback and sets it up through tgtadm commands. Start picks the ports,
 * launches the daemon, polls until it answers and then hands over to Configure, which builds both
 * targets. The control port ties these steps together: it names the socket that tgtadm talks to
 * and the files that Stop removes. Errors travel as strings, with empty meaning success.
 */
#include "tgt_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/free_port.h"

namespace iscsi_test {
namespace {

using namespace std::chrono_literals;
constexpr auto kAdminTimeout = 20s;
constexpr const char* kTargetName = "iqn.2026-12.invalid.varnell:harness";
constexpr const char* kChapTargetName = "iqn.2026-12.invalid.varnell:harness-chap";
// tgtd keeps its management socket here, named by the control port.
constexpr const char* kControlFolder = "/var/run/tgtd";

// Proves only that a TCP connect succeeds; the connection is closed at once, without an iSCSI
// login.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A control port no running tgtd holds: tgtd keeps socket.N.lock locked while it runs.
int FreeControlPort(std::mt19937& random) {
  std::uniform_int_distribution<int> pick(10000, 32000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = pick(random);
    std::string lock = std::string(kControlFolder) + "/socket." + std::to_string(port) + ".lock";
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that cannot be opened counts as free, which covers the usual case of a port
    // number not used before.
    if (fd < 0) return port;
    // Without blocking, flock fails while another process holds the lock. If it succeeds the file
    // is merely left over, and closing the descriptor gives the lock up again for the tgtd about
    // to start.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (!held) return port;
  }
  // Zero means that 100 picks were all held; Start turns it into an error.
  return 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string TgtDaemon::Unavailable() {
  for (const char* program : {"tgtd", "tgtadm", "tgtimg"}) {
    if (FindProgram(program).empty()) return std::string(program) + " is not installed";
  }
  if (::geteuid() != 0) return "tgtd needs root for its control socket in /var/run/tgtd";
  return "";
}

TgtDaemon::TgtDaemon(std::string work_dir) : work_dir_(std::move(work_dir)) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> letter(0, 25);
  // Draws run from 0 to 25, so the letters run from 'a' to 'z'. The secret is made once per
  // object, so a restarted tgtd gets the same one.
  for (int i = 0; i < 24; ++i) chap_secret_.push_back(static_cast<char>('a' + letter(random)));
}

TgtDaemon::~TgtDaemon() { Stop(); }

std::string TgtDaemon::Url(int lun) const {
  return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + kTargetName + "/" +
         std::to_string(lun);
}

std::string TgtDaemon::ChapUrl(int lun) const {
  return "iscsi://127.0.0.1:" + std::to_string(port_) + "/" + kChapTargetName + "/" +
         std::to_string(lun);
}

// Runs one tgtadm command against this object's control port. Success needs the program to have
// started, ended in time and returned 0; otherwise the text names the command and its output.
std::string TgtDaemon::Admin(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {"tgtadm", "-C", std::to_string(control_port_), "--lld",
                                      "iscsi"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ProgramRun run = RunProgram(command, kAdminTimeout);
  if (run.started && !run.timed_out && run.exit_status == 0) return "";
  std::string shown;
  // The password is an argument of its own, so comparing whole arguments is enough to mask it in
  // the echoed command.
  for (const std::string& a : arguments) shown += " " + (a == chap_secret_ ? "<secret>" : a);
  return "tgtadm" + shown + (run.timed_out ? ": timed out" : ": failed") + ": " + run.output;
}

std::string TgtDaemon::Start() {
  if (daemon_.Running()) return "";
  std::mt19937 random(std::random_device{}());
  // Chosen once and kept, so URLs handed out before a restart still hold afterwards.
  if (port_ == 0) port_ = ntorsa::testing::FreeLoopbackPort(SOCK_STREAM);
  if (port_ == 0) return "no free loopback port";
  std::filesystem::create_directories(kControlFolder);
  std::string log = work_dir_ + "/tgtd.log";
  // Each attempt takes a new control port, since another tgtd may claim the picked one between the
  // lock check and the launch. The iSCSI port stays the same.
  for (int attempt = 0; attempt < 5; ++attempt) {
    control_port_ = FreeControlPort(random);
    if (control_port_ == 0) return "no free tgtd control port";
    if (!daemon_.Start({"tgtd", "-f", "--iscsi", "portal=127.0.0.1:" + std::to_string(port_), "-C",
                        std::to_string(control_port_)},
                       log)) {
      return "cannot start tgtd";
    }
    std::ofstream(work_dir_ + "/tgtd.pid") << daemon_.pid() << "\n";
    // Ready when the management socket answers and the portal accepts connections.
    bool ready = false;
    // 200 rounds with 50 ms sleeps give about 10 seconds plus the time of the checks; a tgtd that
    // has exited ends the wait early.
    for (int i = 0; i < 200 && daemon_.Running(); ++i) {
      // Cheapest check first: tgtadm is not run until the socket file exists, and the portal is
      // tried only once tgtadm succeeds.
      if (std::filesystem::exists(std::string(kControlFolder) + "/socket." +
                                  std::to_string(control_port_)) &&
          Admin({"--mode", "target", "--op", "show"}).empty() && Accepts(port_)) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // An error from Configure goes straight to the caller; only a tgtd that did not come up is
    // tried again.
    if (ready) return Configure();
    daemon_.Stop();
  }
  return "tgtd did not come up on 127.0.0.1:" + std::to_string(port_) + ": " + ReadFile(log);
}

// Runs after every launch, because a new tgtd process knows no targets. The backing files are made
// only when absent, so what was written to them outlives a restart.
std::string TgtDaemon::Configure() {
  std::string disk = work_dir_ + "/disk.img";
  std::string tape = work_dir_ + "/tape.img";
  if (!std::filesystem::exists(disk)) {
    std::ofstream(disk).close();
    // Growing the empty file makes it read as zeros: 67108864 bytes, or 131072 blocks of 512.
    std::filesystem::resize_file(disk, kDiskBytes);
  }
  if (!std::filesystem::exists(tape)) {
    ProgramRun made =
        RunProgram({"tgtimg", "--op", "new", "--device-type", "tape", "--barcode=VARN0001",
                    "--size=8", "--type=data", "--file=" + tape},
                   kAdminTimeout);
    if (made.exit_status != 0) return "tgtimg failed: " + made.output;
  }
  // Joins the fields with commas, e.g.
  // vendor_id=VARNTGT,product_id=VT-64M-DISK,product_rev=0107,scsi_sn=VT64M0001 for the disk.
  auto params = [](const TgtIdentity& id) {
    return std::string("vendor_id=") + id.vendor + ",product_id=" + id.product +
           ",product_rev=" + id.revision + ",scsi_sn=" + id.serial;
  };
  // Order matters: a target comes before its units, a unit before its update, and the account
  // before its binding. The plain target admits the initiator address only after its units are
  // complete. Units start at 1 because tgtd keeps LUN 0 for its own controller. ShowTarget relies
  // on tid 1 being the plain target and tid 2 the next.
  const std::vector<std::vector<std::string>> steps = {
      {"--mode", "target", "--op", "new", "--tid", "1", "--targetname", kTargetName},
      {"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "1", "--backing-store", disk},
      {"--mode", "logicalunit", "--op", "update", "--tid", "1", "--lun", "1", "--params",
       params(kDiskIdentity)},
      {"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "2", "--device-type", "cd"},
      {"--mode", "logicalunit", "--op", "update", "--tid", "1", "--lun", "2", "--params",
       params(kCdRomIdentity)},
      {"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "3", "--device-type", "tape",
       "--bstype", "ssc", "--backing-store", tape},
      {"--mode", "logicalunit", "--op", "update", "--tid", "1", "--lun", "3", "--params",
       params(kTapeIdentity)},
      {"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "127.0.0.1"},
      // The CHAP target shares the disk's file; its tests only read.
      {"--mode", "target", "--op", "new", "--tid", "2", "--targetname", kChapTargetName},
      {"--mode", "logicalunit", "--op", "new", "--tid", "2", "--lun", "1", "--backing-store", disk},
      {"--mode", "target", "--op", "bind", "--tid", "2", "--initiator-address", "127.0.0.1"},
      // tgtadm takes the password on its command line only; this one is made up per run.
      {"--mode", "account", "--op", "new", "--user", kChapUser, "--password", chap_secret_},
      {"--mode", "account", "--op", "bind", "--tid", "2", "--user", kChapUser},
  };
  for (const auto& step : steps) {
    if (std::string error = Admin(step); !error.empty()) return error;
  }
  return "";
}

void TgtDaemon::Stop() {
  // The destructor also comes through here for an object that was never started, when there is no
  // process to stop.
  if (daemon_.pid() <= 0) return;
  // tgtd does not end on SIGTERM, and keeps nothing worth a clean shutdown.
  daemon_.Stop(std::chrono::milliseconds(0));
  std::filesystem::remove(work_dir_ + "/tgtd.pid");
  RemoveControlFiles();
}

// The kernel still completes TCP connects for a stopped process, so clients meet silence rather
// than a refusal.
void TgtDaemon::Pause() { daemon_.Signal(SIGSTOP); }
void TgtDaemon::Resume() { daemon_.Signal(SIGCONT); }

// A killed tgtd cannot clear away its own socket and lock file, so this does it.
void TgtDaemon::RemoveControlFiles() const {
  if (control_port_ == 0) return;
  std::string base = std::string(kControlFolder) + "/socket." + std::to_string(control_port_);
  std::error_code ignored;
  std::filesystem::remove(base, ignored);
  std::filesystem::remove(base + ".lock", ignored);
}

std::string TgtDaemon::ShowTarget() const {
  // "show" with a tid lists parameters only; the whole listing has sessions and units.
  ProgramRun run = RunProgram({"tgtadm", "-C", std::to_string(control_port_), "--lld", "iscsi",
                               "--mode", "target", "--op", "show"},
                              kAdminTimeout);
  // Cuts from the first heading up to the second. Without a second target, end is npos and the
  // length reaches past the text, so substr takes the rest.
  std::size_t begin = run.output.find("Target 1: ");
  std::size_t end = run.output.find("\nTarget 2: ");
  return begin == std::string::npos ? "" : run.output.substr(begin, end - begin);
}

// The colon in the search text keeps the "I_T nexus information:" heading out of the count. An
// empty listing, as when tgtadm fails, counts as 0.
int TgtDaemon::SessionCount() const {
  std::string listing = ShowTarget();
  int count = 0;
  for (std::size_t at = listing.find("I_T nexus: "); at != std::string::npos;
       at = listing.find("I_T nexus: ", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace iscsi_test
