// A logical unit served by a real SCSI target over iSCSI.
#pragma once

#include <memory>
#include <string>

#include "machine/transport.h"

namespace machine {

struct IscsiOptions {
  std::string url;               // iscsi://host:port/target-iqn/lun
  std::string credentials_file;  // CHAP user and secret; empty: no CHAP
};

// Never fails at creation: the session is made on first use and remade after it drops.
// Unreachable targets make Available() false and commands undelivered.
std::unique_ptr<Transport> MakeIscsiTransport(const IscsiOptions& options);

// Empty when url is a well-formed iscsi://host[:port]/target-iqn/lun without user or password,
// else what is wrong with it.
std::string CheckIscsiUrl(const std::string& url);

}  // namespace machine
