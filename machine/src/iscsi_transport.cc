// Logical units bound to iSCSI targets: every command goes to the unit's pooled session.
#include <cstdio>

#include "iscsi_session.h"
#include "iscsi_url.h"
#include "machine/iscsi.h"

namespace machine {
namespace {

class IscsiTransport : public Transport {
 public:
  explicit IscsiTransport(std::shared_ptr<IscsiSession> session) : session_(std::move(session)) {}
  ScsiResult Execute(const ScsiCommand& command) override { return session_->Execute(command); }
  bool Available() override { return session_->Connect(); }

 private:
  std::shared_ptr<IscsiSession> session_;
};

// A URL the description should never have held; descriptions are checked when parsed, so
// this serves units built in code.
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

std::unique_ptr<Transport> MakeIscsiTransport(const IscsiOptions& options) {
  auto url = ParseIscsiUrl(options.url);
  if (!url) {
    std::fprintf(stderr, "iscsi: %s\n", url.error().c_str());
    return std::make_unique<UnreachableTransport>();
  }
  return std::make_unique<IscsiTransport>(
      SharedIscsiSession(url.value(), options.credentials_file));
}

std::string CheckIscsiUrl(const std::string& url) {
  auto parsed = ParseIscsiUrl(url);
  return parsed ? std::string() : parsed.error();
}

}  // namespace machine
