#include "machine/src/sg_transport.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "logging/log.h"
#include "machine/bytes.h"
#include "machine/scsi_model.h"
#include "machine/src/iscsi_sense.h"
#include "settings/clock_scale.h"

// The request block is the kernel's own (<scsi/sg.h>); these are the facts of it the
// mapping below relies on, so a header that disagrees stops the build.
static_assert(SG_IO == 0x2285);
static_assert(SG_DXFER_NONE == -1 && SG_DXFER_TO_DEV == -2 && SG_DXFER_FROM_DEV == -3);
static_assert(SG_INFO_OK_MASK == 0x1 && SG_INFO_CHECK == 0x1);
static_assert(std::is_standard_layout_v<sg_io_hdr>);
#if defined(__x86_64__) || defined(__aarch64__)
static_assert(sizeof(sg_io_hdr) == 88);
static_assert(offsetof(sg_io_hdr, interface_id) == 0);
static_assert(offsetof(sg_io_hdr, dxfer_direction) == 4);
static_assert(offsetof(sg_io_hdr, cmd_len) == 8);
static_assert(offsetof(sg_io_hdr, mx_sb_len) == 9);
static_assert(offsetof(sg_io_hdr, dxfer_len) == 12);
static_assert(offsetof(sg_io_hdr, dxferp) == 16);
static_assert(offsetof(sg_io_hdr, cmdp) == 24);
static_assert(offsetof(sg_io_hdr, sbp) == 32);
static_assert(offsetof(sg_io_hdr, timeout) == 40);
static_assert(offsetof(sg_io_hdr, flags) == 44);
static_assert(offsetof(sg_io_hdr, status) == 64);
static_assert(offsetof(sg_io_hdr, masked_status) == 65);
static_assert(offsetof(sg_io_hdr, sb_len_wr) == 67);
static_assert(offsetof(sg_io_hdr, host_status) == 68);
static_assert(offsetof(sg_io_hdr, driver_status) == 70);
static_assert(offsetof(sg_io_hdr, resid) == 72);
static_assert(offsetof(sg_io_hdr, duration) == 76);
static_assert(offsetof(sg_io_hdr, info) == 80);
#endif

namespace machine {
namespace {

namespace fs = std::filesystem;

class Kernel : public SgDevices {
 public:
  int Open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  int Io(int fd, sg_io_hdr& header) override {
    return ::ioctl(fd, SG_IO, &header) == 0 ? 0 : -errno;
  }
  void Close(int fd) override { ::close(fd); }
};

std::atomic<SgDevices*> current_devices{nullptr};

constexpr int kInterruptedTries = 3;  // EINTR: the command is sent again, this many times at most
constexpr std::size_t kSenseRoom = 96;
constexpr std::uint8_t kCheckCondition = 2;

// What the machine sends to a device of the host: the inventory's and the failure watch's
// commands, every one of them a read but MODE SELECT of the exceptions page.
constexpr std::uint8_t kReadCommands[] = {scsi_op::kTestUnitReady, scsi_op::kRequestSense,
                                          scsi_op::kInquiry, scsi_op::kModeSense6,
                                          scsi_op::kReadCapacity10};

ScsiResult Refused(std::uint8_t code) {
  ScsiResult result;
  result.status = kCheckCondition;
  result.sense = FixedSense(sense_key::kIllegalRequest, code, 0);
  result.data_transferred = 0;
  return result;
}

ScsiResult Undelivered() {
  ScsiResult result;
  result.delivered = false;
  result.data_transferred = 0;
  return result;
}

std::string ErrnoText(int error) { return std::strerror(error); }

// "owner root, group disk, mode 0660" of a node, when it can be looked at.
std::string NodeRights(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  std::string owner = std::to_string(info.st_uid), group = std::to_string(info.st_gid);
  char buffer[4096];
  passwd user{};
  passwd* found_user = nullptr;
  if (::getpwuid_r(info.st_uid, &user, buffer, sizeof buffer, &found_user) == 0 && found_user) {
    owner = user.pw_name;
  }
  ::group entry{};
  ::group* found_group = nullptr;
  if (::getgrgid_r(info.st_gid, &entry, buffer, sizeof buffer, &found_group) == 0 && found_group) {
    group = entry.gr_name;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return " (owner " + owner + ", group " + group + ", mode " + mode + ")";
}

// The exceptions page in a MODE SELECT(6) or MODE SENSE(6) parameter list.
std::optional<std::span<const std::uint8_t, kExceptionsPageLength>> ExceptionsPageIn(
    std::span<const std::uint8_t> list) {
  if (list.size() < 4) return std::nullopt;
  std::size_t at = 4 + std::size_t{list[3]};
  if (list.size() < at + kExceptionsPageLength || (list[at] & 0x3F) != kExceptionsPageCode) {
    return std::nullopt;
  }
  return list.subspan(at).first<kExceptionsPageLength>();
}

class SgTransport : public Transport {
 public:
  explicit SgTransport(const HostDevice& device)
      : device_(device), name_(HostAddressText(device.address)) {}
  ~SgTransport() override {
    if (fd_ >= 0) CurrentSgDevices().Close(fd_);
  }

  bool Available() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return fd_ >= 0 || OpenLocked();
  }
  std::uint32_t OpenFailure() const override {
    return open_failure_.load(std::memory_order_relaxed);
  }
  std::string Trouble() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_report_;
  }

  ScsiResult Execute(const ScsiCommand& command) override {
    if (command.cdb.empty() || command.cdb.size() > 16) {
      return Refused(asc::kInvalidOperationCode);
    }
    std::uint8_t opcode = command.cdb[0];
    if (opcode == scsi_op::kModeSelect6) return ModeSelect(command);
    if (std::find(std::begin(kReadCommands), std::end(kReadCommands), opcode) ==
        std::end(kReadCommands)) {
      return Refused(asc::kInvalidOperationCode);  // never sent: the machine writes nothing else
    }
    return Send(command);
  }

 private:
  // MODE SELECT(6) reaches the device only with the exceptions page, not to be saved, and
  // only where the description allows it. Elsewhere nothing is sent: switching reporting
  // off, or on where the device reports already, changes nothing on the device and is
  // answered as done; switching it on where it is off is refused as an unchangeable page.
  ScsiResult ModeSelect(const ScsiCommand& command) {
    std::size_t list_length = bytes::Get8(command.cdb, 4);
    std::span<const std::uint8_t> list =
        command.direction == DataDirection::kOut
            ? std::span<const std::uint8_t>(command.data)
                  .first(std::min(list_length, command.data.size()))
            : std::span<const std::uint8_t>();
    auto page = ExceptionsPageIn(list);
    if (bytes::Get8(command.cdb, 1) & 0x01) return Refused(asc::kInvalidFieldInCdb);  // SP
    if (!page) return Refused(asc::kInvalidFieldInParameters);
    if (device_.may_switch_reporting) return Send(command);
    ScsiResult done;
    done.data_transferred = static_cast<std::uint32_t>(list.size());
    if (!ReportingEnabled(*page)) return done;
    std::array<std::uint8_t, 255> sensed{};
    const std::uint8_t sense_cdb[6] = {scsi_op::kModeSense6, 0, kExceptionsPageCode, 0, 0xFF, 0};
    ScsiCommand read;
    read.cdb = sense_cdb;
    read.direction = DataDirection::kIn;
    read.data = sensed;
    read.timeout_seconds = command.timeout_seconds;
    ScsiResult current = Send(read);
    if (!current.delivered) return current;
    auto current_page = ExceptionsPageIn(std::span<const std::uint8_t>(sensed).first(
        std::min<std::size_t>(current.data_transferred, sensed.size())));
    if (current.status == 0 && current_page && ReportingEnabled(*current_page)) return done;
    Report(
        "failure reporting is off and is left off: the description does not let the machine "
        "switch it (linux.switch_reporting)");
    return Refused(asc::kInvalidFieldInParameters);
  }

  ScsiResult Send(const ScsiCommand& command) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ < 0 && !OpenLocked()) return Undelivered();
    std::array<unsigned char, 16> cdb{};
    std::copy(command.cdb.begin(), command.cdb.end(), cdb.begin());
    std::array<unsigned char, kSenseRoom> sense{};
    auto timeout = ntorsa::settings::ScaledDuration(
        std::chrono::seconds(std::max<std::uint32_t>(command.timeout_seconds, 1)));
    sg_io_hdr header{};
    header.interface_id = 'S';
    header.dxfer_direction = command.direction == DataDirection::kIn    ? SG_DXFER_FROM_DEV
                             : command.direction == DataDirection::kOut ? SG_DXFER_TO_DEV
                                                                        : SG_DXFER_NONE;
    if (command.data.empty()) header.dxfer_direction = SG_DXFER_NONE;
    header.cmd_len = static_cast<unsigned char>(command.cdb.size());
    header.mx_sb_len = static_cast<unsigned char>(sense.size());
    header.dxfer_len = static_cast<unsigned int>(command.data.size());
    header.dxferp = command.data.empty() ? nullptr : command.data.data();
    header.cmdp = cdb.data();
    header.sbp = sense.data();
    header.timeout = static_cast<unsigned int>(std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), 1, UINT_MAX));

    int error = 0;
    for (int attempt = 0; attempt < kInterruptedTries; ++attempt) {
      error = CurrentSgDevices().Io(fd_, header);
      if (error != -EINTR) break;
    }
    if (error != 0) return Failed(-error, command.cdb[0]);
    if (header.host_status != sg_status::kHostOk) {
      bool gone = header.host_status == sg_status::kHostNoConnect ||
                  header.host_status == sg_status::kHostBadTarget;
      ReportLocked(gone ? "does not answer (selection time-out)"
                   : header.host_status == sg_status::kHostTimeOut
                       ? "did not complete a command in time (host time-out)"
                       : "a command failed on the way (host status " +
                             std::to_string(header.host_status) + ")");
      // A device that no longer answers selection may be replaced under the same node:
      // the next open looks at who is there.
      if (gone) CloseLocked();
      return Undelivered();
    }
    unsigned driver = header.driver_status & sg_status::kDriverMask;
    if (driver != 0 && driver != sg_status::kDriverSense) {
      ReportLocked(driver == sg_status::kDriverTimeOut
                       ? "did not complete a command in time (driver time-out)"
                       : "a command failed in the driver (driver status " +
                             std::to_string(header.driver_status) + ")");
      return Undelivered();
    }
    if (!last_report_.empty()) {
      ntorsa::log::Info("machine: " + Who() + ": answers again", {{"DEVICE", name_}});
      last_report_.clear();
    }
    ScsiResult result;
    result.status = header.status;
    if (header.status == kCheckCondition) {
      result.sense = FixedFormatSense(std::span<const std::uint8_t>(
          sense.data(), std::min<std::size_t>(header.sb_len_wr, sense.size())));
    }
    int resid = std::clamp<int>(header.resid, 0, static_cast<int>(header.dxfer_len));
    result.data_transferred = header.dxfer_len - static_cast<unsigned>(resid);
    return result;
  }

  ScsiResult Failed(int error, std::uint8_t opcode) {
    switch (error) {
      case ENODEV:
      case ENXIO:
      case EBADF:
      case ENOENT:
        ReportLocked("is gone (" + ErrnoText(error) + ")");
        CloseLocked();
        break;
      case EACCES:
      case EPERM: {
        char code[8];
        std::snprintf(code, sizeof code, "%02Xh", opcode);
        ReportLocked(std::string("the kernel refused command ") + code + " (" + ErrnoText(error) +
                     "): it needs CAP_SYS_RAWIO, or the node open for writing");
        break;
      }
      default:
        ReportLocked("SG_IO failed (" + ErrnoText(error) + ")");
        break;
    }
    return Undelivered();
  }

  // Opens the generic node, once the kernel still says it is this device's.
  bool OpenLocked() {
    if (device_.sg_path.empty()) return Unopened(kVanished, "has no SCSI generic node");
    std::string node = fs::path(device_.sg_path).filename().string();
    std::error_code error;
    fs::path owner = fs::read_symlink(
        fs::path(device_.sysfs_root) / "class/scsi_generic" / node / "device", error);
    if (error) return Unopened(kVanished, "is gone (" + device_.sg_path + " has no device)");
    if (owner.filename().string() != name_) {
      return Unopened(kVanished,
                      "is gone (" + device_.sg_path + " is now " + owner.filename().string() + ")");
    }
    int fd = CurrentSgDevices().Open(device_.sg_path);
    if (fd >= 0) {
      fd_ = fd;
      open_failure_.store(0, std::memory_order_relaxed);
      return true;
    }
    int why = -fd;
    if (why == EACCES || why == EPERM) {
      return Unopened(kErrorAccessDenied,
                      "cannot be opened (" + ErrnoText(why) + "): reading and watching it needs " +
                          "read and write access to " + device_.sg_path +
                          NodeRights(device_.sg_path) +
                          ": run the service as root or as a member of the node's group");
    }
    if (why == ENOENT || why == ENXIO || why == ENODEV) {
      return Unopened(kVanished, "is gone (" + ErrnoText(why) + ")");
    }
    return Unopened(kVanished, "cannot be opened (" + ErrnoText(why) + ")");
  }

  bool Unopened(std::uint32_t failure, const std::string& why) {
    open_failure_.store(failure, std::memory_order_relaxed);
    ReportLocked(why);
    return false;
  }

  void CloseLocked() {
    if (fd_ >= 0) CurrentSgDevices().Close(fd_);
    fd_ = -1;
  }

  std::string Who() const { return device_.sg_path + " (" + name_ + ")"; }

  void Report(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex_);
    ReportLocked(what);
  }
  // Each trouble is said once, and again only when it changes.
  void ReportLocked(const std::string& what) {
    if (what == last_report_) return;
    last_report_ = what;
    ntorsa::log::Warning("machine: " + Who() + ": " + what,
                         {{"DEVICE", name_}, {"NODE", device_.sg_path}});
  }

  static constexpr std::uint32_t kVanished = 0;  // the unit's vanish_error

  const HostDevice device_;
  const std::string name_;
  mutable std::mutex mutex_;  // one command at a time per device, and the node's life
  int fd_ = -1;               // guarded by mutex_
  std::string last_report_;   // guarded by mutex_
  std::atomic<std::uint32_t> open_failure_{0};
};

}  // namespace

SgDevices& KernelSgDevices() {
  static Kernel kernel;
  return kernel;
}

SgDevices& CurrentSgDevices() {
  SgDevices* devices = current_devices.load(std::memory_order_acquire);
  return devices != nullptr ? *devices : KernelSgDevices();
}

ScopedSgDevices::ScopedSgDevices(SgDevices& devices)
    : previous_(current_devices.exchange(&devices, std::memory_order_acq_rel)) {}

ScopedSgDevices::~ScopedSgDevices() { current_devices.store(previous_, std::memory_order_release); }

std::unique_ptr<Transport> MakeHostTransport(const UnitDescription& unit) {
  return std::make_unique<SgTransport>(*unit.host_device);
}

}  // namespace machine
