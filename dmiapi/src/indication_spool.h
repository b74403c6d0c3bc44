// The spool of event indications that the Service Layer could not take when they came: one
// file in the state directory, every record synced before DmiIndicate returns, read back in
// order by the next process when this one ended before it could deliver them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "servicelayer/wire/socket.h"

namespace dmiapi {

struct SpooledIndication {
  std::string origin;             // the indication's name, unique across processes
  std::vector<std::uint8_t> raw;  // the block as the service gave it
};

class IndicationSpool {
 public:
  // Opens or creates the spool at `path` (mode 0600, no symbolic link followed), locked
  // against other processes, and appends to `found` the records it holds, oldest first; a
  // record cut short by a crash is left out. Null, with `why`, when it cannot.
  static std::unique_ptr<IndicationSpool> Open(const std::filesystem::path& path,
                                               std::vector<SpooledIndication>* found,
                                               std::string* why);

  // Appends one record and syncs it. False, with `why` (a full disk, say), when it is not
  // durably stored; the file then holds what it held before.
  bool Append(const SpooledIndication& record, std::string* why);

  // Replaces the whole spool by `records`, atomically (a new file synced, then renamed).
  bool Rewrite(std::span<const SpooledIndication> records, std::string* why);

  // Empties the spool once everything in it was delivered.
  bool Clear(std::string* why);

  // Beside the spool, `indications.lost`: the counts of indications lost for good that a
  // process could not tell dmisl before it ended, for the next to tell. Read as the text
  // stored (empty when there is none); saved atomically; forgotten once told.
  std::string LoadLosses() const;
  bool SaveLosses(const std::string& text, std::string* why);
  void ForgetLosses();

  const std::filesystem::path& path() const { return path_; }

 private:
  IndicationSpool(std::filesystem::path path, sl::wire::Fd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path LossesPath() const { return path_.parent_path() / "indications.lost"; }

  std::filesystem::path path_;
  sl::wire::Fd fd_;
};

// Encodes one record as it lies in the file; exposed for tests that tear one.
std::vector<std::uint8_t> SpoolRecordBytes(const SpooledIndication& record);

}  // namespace dmiapi
