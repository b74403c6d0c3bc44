/*
 * Parses iSCSI URLs and checks the fields, the portal text, the comparison key and the error
 * messages that come back. Accepted and refused URLs sit in tables, and each row is traced by its
 * text so that a failure names the URL. Refusals are matched by a fragment of the message, which
 * leaves its other wording free to change. The last test goes through ParseMachine instead, to
 * check how a URL error is reported with the description's file and line.
 */
#include "iscsi_url.h"

#include <gtest/gtest.h>

#include "machine/description.h"

namespace machine {
namespace {

// The rows cover a missing port falling back to 3260, a scheme in capitals, %3A decoded to a
// colon, and 16383 as the highest LUN accepted. Brackets around an IPv6 address are dropped from
// host and put back by Portal().
TEST(IscsiUrl, ParsesTheFormsDescriptionsUse) {
  static const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* target;
    std::uint32_t lun;
    const char* portal;
  } cases[] = {
      {"iscsi://127.0.0.1:3261/iqn.2026-12.invalid.varnell:disks/1", "127.0.0.1", 3261,
       "iqn.2026-12.invalid.varnell:disks", 1, "127.0.0.1:3261"},
      {"iscsi://127.0.0.1/iqn.2026-12.invalid.varnell:disks/0", "127.0.0.1", 3260,
       "iqn.2026-12.invalid.varnell:disks", 0, "127.0.0.1:3260"},
      {"ISCSI://localhost:900/iqn.2026-12.invalid.varnell%3Atape/16383", "localhost", 900,
       "iqn.2026-12.invalid.varnell:tape", 16383, "localhost:900"},
      {"iscsi://[::1]:3262/eui.02004567A425678D/2", "::1", 3262, "eui.02004567A425678D", 2,
       "[::1]:3262"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseIscsiUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->lun, c.lun);
    EXPECT_EQ(url->Portal(), c.portal);
  }
}

// Both ends of the port range are tried, 0 and 65536. In iqn.x/a/0 the last slash starts the LUN,
// so the earlier one lands in the target name and is refused there. %2F fails the same way because
// names are checked after decoding.
TEST(IscsiUrl, RefusesMalformedUrlsWithTheReason) {
  static const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"http://127.0.0.1/iqn.x/0", "expected iscsi://"},
      {"iscsi://127.0.0.1", "missing /target-iqn/lun"},
      {"iscsi://127.0.0.1/iqn.x", "missing /lun"},
      {"iscsi:///iqn.x/0", "missing host"},
      {"iscsi://127.0.0.1:/iqn.x/0", "empty port"},
      {"iscsi://127.0.0.1:0/iqn.x/0", "port must be 1 to 65535"},
      {"iscsi://127.0.0.1:65536/iqn.x/0", "port must be 1 to 65535"},
      {"iscsi://127.0.0.1:32x/iqn.x/0", "port must be"},
      {"iscsi://[::1/iqn.x/0", "unclosed ["},
      {"iscsi://host;rm/iqn.x/0", "bad host name"},
      {"iscsi://127.0.0.1//0", "missing target name"},
      {"iscsi://127.0.0.1/iqn.x%2/0", "bad %-escape"},
      {"iscsi://127.0.0.1/iqn x/0", "not allowed in an iSCSI target name"},
      {"iscsi://127.0.0.1/iqn.x%2F..%2Fy/0", "not allowed in an iSCSI target name"},
      {"iscsi://127.0.0.1/iqn.x/a/0", "not allowed in an iSCSI target name"},
      {"iscsi://127.0.0.1/iqn.x/", "LUN must be"},
      {"iscsi://127.0.0.1/iqn.x/-1", "LUN must be"},
      {"iscsi://127.0.0.1/iqn.x/16384", "LUN must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseIscsiUrl(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_NE(url.error().find(c.reason), std::string::npos) << url.error();
  }
}

// A user name alone is enough for refusal, and neither it nor the secret may appear in the
// message.
TEST(IscsiUrl, RefusesCredentialsInTheUrlWithoutRepeatingThem) {
  for (const char* text : {"iscsi://operator%Hunter2Secret@127.0.0.1/iqn.x/0",
                           "iscsi://operator@127.0.0.1:3260/iqn.x/0"}) {
    SCOPED_TRACE(text);
    auto url = ParseIscsiUrl(text);
    ASSERT_FALSE(url.ok());
    EXPECT_NE(url.error().find("credentials file"), std::string::npos) << url.error();
    EXPECT_EQ(url.error().find("Hunter2Secret"), std::string::npos);
    EXPECT_EQ(url.error().find("operator"), std::string::npos);
  }
}

TEST(IscsiUrl, KeyIsTheSameForEverySpellingOfOneUnit) {
  // Differs from b in the case of host and target, in the escaped colon and in leaving out the
  // default port.
  auto a = ParseIscsiUrl("iscsi://LocalHost/IQN.2026-12.invalid.varnell%3Adisks/1");
  auto b = ParseIscsiUrl("iscsi://localhost:3260/iqn.2026-12.invalid.varnell:disks/1");
  auto other_lun = ParseIscsiUrl("iscsi://localhost:3260/iqn.2026-12.invalid.varnell:disks/2");
  auto other_port = ParseIscsiUrl("iscsi://localhost:3261/iqn.2026-12.invalid.varnell:disks/1");
  ASSERT_TRUE(a.ok() && b.ok() && other_lun.ok() && other_port.ok());
  EXPECT_EQ(a->Key(), b->Key());
  EXPECT_NE(a->Key(), other_lun->Key());
  EXPECT_NE(a->Key(), other_port->Key());
}

TEST(IscsiUrl, DescriptionWithABadUrlIsRefusedAtItsLine) {
  auto parsed = ParseMachine(R"([[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
transport = "iscsi"
iscsi_url = "iscsi://admin%Hunter2Secret@127.0.0.1/iqn.2026-12.invalid.varnell:disks/1"
)",
                             "bad.toml");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find("bad.toml:7: port[0].unit[0].iscsi_url: user and password"),
            std::string::npos)
      << parsed.error();
  EXPECT_EQ(parsed.error().find("Hunter2Secret"), std::string::npos);
}

}  // namespace
}  // namespace machine
