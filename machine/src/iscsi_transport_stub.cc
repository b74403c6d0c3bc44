// Stands in until the iSCSI transport is built: every iSCSI unit is unreachable.
#include "machine/iscsi.h"

namespace machine {
namespace {

class UnreachableTransport : public Transport {
 public:
  ScsiResult Execute(const ScsiCommand&) override {
    ScsiResult result;
    result.delivered = false;
    return result;
  }
  bool Available() override { return false; }
};

}  // namespace

std::unique_ptr<Transport> MakeIscsiTransport(const IscsiOptions&) {
  return std::make_unique<UnreachableTransport>();
}

}  // namespace machine
