// iSCSI addresses of logical units: iscsi://host[:port]/target-iqn/lun.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "machine/result.h"

namespace machine {

struct IscsiUrl {
  std::string host;  // a name, an IPv4 address or an IPv6 address without its brackets
  std::uint16_t port = 3260;
  std::string target;  // the target's iSCSI name, %-escapes decoded
  std::uint32_t lun = 0;

  // "host:port", or "[v6]:port": the form the initiator library connects to.
  std::string Portal() const;
  // Canonical text: two spellings of one logical unit give the same key.
  std::string Key() const;
};

// A URL carrying a user or a password (user%secret@host) is refused: CHAP secrets come
// from a credentials file only, so they never sit in a description or a process listing.
Result<IscsiUrl> ParseIscsiUrl(std::string_view text);

}  // namespace machine
