/*
 * Keeps undelivered indications in an append-only file of checksummed records, so that they
 * outlast the process that took them. Open locks the file, hands back the whole records an earlier
 * run left and cuts off what follows them; after that, Append adds one record and syncs it,
 * Rewrite replaces the contents in one step and Clear empties them. The open descriptor is the
 * shared state: it carries the lock as well as the data, so it has to stay open as long as the
 * spool is in use. A small text about losses is kept in a separate file beside the spool.
 */
#include "dmiapi/src/indication_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings/state_file.h"

namespace dmiapi {
namespace {

// A record: magic, origin length, raw length (32-bit little-endian words), the origin, the
// raw block, then a checksum over everything before it in the record.
constexpr std::uint32_t kMagic = 0x31535656;  // "VVS1"
constexpr std::size_t kHeadBytes = 12;
// Open stops reading at a record above either limit and cuts it off with all that follows, so what
// is appended has to stay within both.
constexpr std::uint32_t kMaxOrigin = 4096;
constexpr std::uint32_t kMaxRaw = 64 * 1024;

// Lowest byte first whatever the host's byte order: 452 is stored as C4 01 00 00.
void PutWord(std::vector<std::uint8_t>* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t GetWord(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// FNV-1a: enough to tell a torn or overwritten record from a whole one.
std::uint32_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 2166136261u;
  for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 16777619u;
  return hash;
}

// Reads errno, so it has to be called before anything else that may change it.
std::string Failed(const std::filesystem::path& path, const char* action) {
  return "the indication spool " + path.string() + ": " + action + ": " + std::strerror(errno);
}

bool WriteWhole(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes; the next round goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool ReadAll(int fd, std::vector<std::uint8_t>* out) {
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    out->insert(out->end(), chunk, chunk + got);
  }
}

sl::wire::Fd OpenLocked(const std::filesystem::path& path, int flags, std::string* why) {
  sl::wire::Fd fd(ntorsa::settings::OpenStateFile(path, flags, 0600, why));
  if (!fd.valid()) return fd;
  // LOCK_NB makes a spool that is already held an immediate failure instead of a wait.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *why = Failed(path, "another process holds it");
    return sl::wire::Fd();
  }
  return fd;
}

}  // namespace

std::vector<std::uint8_t> SpoolRecordBytes(const SpooledIndication& record) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeadBytes + record.origin.size() + record.raw.size() + 4);
  PutWord(&out, kMagic);
  PutWord(&out, static_cast<std::uint32_t>(record.origin.size()));
  PutWord(&out, static_cast<std::uint32_t>(record.raw.size()));
  out.insert(out.end(), record.origin.begin(), record.origin.end());
  out.insert(out.end(), record.raw.begin(), record.raw.end());
  // The checksum is computed before its own word is appended, so it covers the head, origin and
  // raw block only. An 18-byte origin with a 452-byte block gives 12 + 18 + 452 + 4 = 486 bytes.
  PutWord(&out, Checksum(out));
  return out;
}

std::unique_ptr<IndicationSpool> IndicationSpool::Open(const std::filesystem::path& path,
                                                       std::vector<SpooledIndication>* found,
                                                       std::string* why) {
  sl::wire::Fd fd = OpenLocked(path, O_RDWR | O_CREAT, why);
  if (!fd.valid()) return nullptr;
  std::vector<std::uint8_t> bytes;
  if (!ReadAll(fd.get(), &bytes)) {
    *why = Failed(path, "cannot read it");
    return nullptr;
  }
  std::size_t at = 0;
  // 16 bytes is the smallest possible record, with origin and block both empty. `at` moves only
  // past records found whole, so it never exceeds the size and the subtraction cannot wrap.
  while (bytes.size() - at >= kHeadBytes + 4) {
    const std::uint8_t* head = bytes.data() + at;
    std::uint32_t origin_size = GetWord(head + 4);
    std::uint32_t raw_size = GetWord(head + 8);
    if (GetWord(head) != kMagic || origin_size > kMaxOrigin || raw_size > kMaxRaw) break;
    std::size_t body = kHeadBytes + origin_size + raw_size;
    // The lengths come from the file, so they are held against the bytes left before the checksum
    // or the copies read that far.
    if (bytes.size() - at < body + 4) break;
    if (Checksum({head, body}) != GetWord(head + body)) break;
    SpooledIndication record;
    record.origin.assign(head + kHeadBytes, head + kHeadBytes + origin_size);
    record.raw.assign(head + kHeadBytes + origin_size, head + body);
    found->push_back(std::move(record));
    at += body + 4;
  }
  // Appends go after the last whole record: a torn tail is cut off.
  if (at != bytes.size() && ::ftruncate(fd.get(), static_cast<off_t>(at)) != 0) {
    *why = Failed(path, "cannot cut off a torn record");
    return nullptr;
  }
  if (::lseek(fd.get(), 0, SEEK_END) < 0) {
    *why = Failed(path, "cannot seek");
    return nullptr;
  }
  return std::unique_ptr<IndicationSpool>(new IndicationSpool(path, std::move(fd)));
}

bool IndicationSpool::Append(const SpooledIndication& record, std::string* why) {
  // Remembers where the record starts, for the rollback below, and moves the offset there:
  // ftruncate in Clear or in a rollback leaves the offset alone, and writing at a stale one would
  // leave a gap of zeros that Open stops at.
  off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  std::vector<std::uint8_t> bytes = SpoolRecordBytes(record);
  if (end < 0 || !WriteWhole(fd_.get(), bytes) || ::fdatasync(fd_.get()) != 0) {
    *why = Failed(path_, "cannot store an indication");
    int saved = errno;
    // Nothing half-written stays behind to be read as a record.
    if (end >= 0 && ::ftruncate(fd_.get(), end) == 0) ::fdatasync(fd_.get());
    errno = saved;
    return false;
  }
  return true;
}

bool IndicationSpool::Rewrite(std::span<const SpooledIndication> records, std::string* why) {
  std::filesystem::path fresh = path_;
  fresh += ".new";
  ::unlink(fresh.c_str());
  // The new file is locked before it takes the spool's name, so there is no moment when the file
  // under that name is unlocked. O_EXCL needs the name free, hence the unlink of any leftover
  // first.
  sl::wire::Fd fd = OpenLocked(fresh, O_RDWR | O_CREAT | O_EXCL, why);
  if (!fd.valid()) return false;
  std::vector<std::uint8_t> bytes;
  for (const SpooledIndication& record : records) {
    std::vector<std::uint8_t> one = SpoolRecordBytes(record);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  // Synced before the rename, so that after a crash the name leads to either the old records or
  // the complete new ones. On failure fd_ still refers to the old file and its lock.
  if (!WriteWhole(fd.get(), bytes) || ::fsync(fd.get()) != 0 ||
      ::rename(fresh.c_str(), path_.c_str()) != 0) {
    *why = Failed(path_, "cannot rewrite it");
    ::unlink(fresh.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself durable; a failure here is not reported, as the
  // new file is already in place.
  sl::wire::Fd folder(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  fd_ = std::move(fd);
  return true;
}

std::string IndicationSpool::LoadLosses() const {
  std::string ignored;
  sl::wire::Fd fd(ntorsa::settings::OpenStateFile(LossesPath(), O_RDONLY, 0600, &ignored));
  std::vector<std::uint8_t> bytes;
  // A missing file and an unreadable one both give the empty string.
  if (!fd.valid() || !ReadAll(fd.get(), &bytes)) return std::string();
  return std::string(bytes.begin(), bytes.end());
}

bool IndicationSpool::SaveLosses(const std::string& text, std::string* why) {
  std::filesystem::path fresh = LossesPath();
  fresh += ".new";
  ::unlink(fresh.c_str());
  sl::wire::Fd fd(ntorsa::settings::OpenStateFile(fresh, O_WRONLY | O_CREAT | O_EXCL, 0600, why));
  if (!fd.valid()) return false;
  if (!WriteWhole(fd.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) ||
      ::fsync(fd.get()) != 0 || ::rename(fresh.c_str(), LossesPath().c_str()) != 0) {
    *why = Failed(LossesPath(), "cannot write it");
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

void IndicationSpool::ForgetLosses() { ::unlink(LossesPath().c_str()); }

bool IndicationSpool::Clear(std::string* why) {
  if (::ftruncate(fd_.get(), 0) != 0 || ::fdatasync(fd_.get()) != 0) {
    *why = Failed(path_, "cannot empty it");
    return false;
  }
  return true;
}

}  // namespace dmiapi
