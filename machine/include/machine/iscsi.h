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

}  // namespace machine
