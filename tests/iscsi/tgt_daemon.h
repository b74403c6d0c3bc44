// A private tgtd for the iSCSI tests: listening on 127.0.0.1 only, on a free port, with its
// own control port, serving one target with a 64 MiB file-backed disk (LUN 1), a CD-ROM
// without medium (LUN 2) and a tape (LUN 3), and a second target that asks for CHAP.
#pragma once

#include <cstdint>
#include <string>

#include "child_process.h"

namespace iscsi_test {

// What the disk reports: set on the logical unit, so the tests see the target's own answers
// rather than anything a machine description says.
struct TgtIdentity {
  const char* vendor;
  const char* product;
  const char* revision;
  const char* serial;
};
inline constexpr TgtIdentity kDiskIdentity{"VARNTGT", "VT-64M-DISK", "0107", "VT64M0001"};
inline constexpr TgtIdentity kCdRomIdentity{"VARNTGT", "VT-CDROM", "0107", "VTCD0002"};
inline constexpr TgtIdentity kTapeIdentity{"VARNTGT", "VT-TAPE", "0107", "VTTP0003"};
inline constexpr std::uint64_t kDiskBytes = 64ull * 1024 * 1024;
inline constexpr std::uint32_t kDiskBlockSize = 512;
inline constexpr int kDiskLun = 1;
inline constexpr int kCdRomLun = 2;
inline constexpr int kTapeLun = 3;
inline constexpr const char* kChapUser = "ntorsa-test";

class TgtDaemon {
 public:
  // Empty when tgtd can run here, else why not: the tests skip then.
  static std::string Unavailable();

  // Backing files, the log and the pid file go into work_dir, which must exist.
  explicit TgtDaemon(std::string work_dir);
  ~TgtDaemon();
  TgtDaemon(const TgtDaemon&) = delete;
  TgtDaemon& operator=(const TgtDaemon&) = delete;

  // Starts tgtd (on the same port as before when restarted) and builds the targets. Empty on
  // success, else what went wrong with tgtd's log.
  std::string Start();
  void Stop();
  void Pause();   // SIGSTOP: the target stops answering, its connections stay open
  void Resume();  // SIGCONT

  int port() const { return port_; }
  std::string Url(int lun) const;      // the plain target
  std::string ChapUrl(int lun) const;  // the target that asks for CHAP
  const std::string& chap_secret() const { return chap_secret_; }
  // tgtadm's listing of the plain target: its sessions (I_T nexus) and logical units.
  std::string ShowTarget() const;
  // The number of sessions the plain target holds.
  int SessionCount() const;

 private:
  std::string Admin(const std::vector<std::string>& arguments) const;
  std::string Configure();
  void RemoveControlFiles() const;

  std::string work_dir_;
  int port_ = 0;
  int control_port_ = 0;
  std::string chap_secret_;
  BackgroundProcess daemon_;
};

}  // namespace iscsi_test
