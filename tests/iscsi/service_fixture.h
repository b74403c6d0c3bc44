// The whole system on a machine whose units are tgtd's logical units: dmisl, the service in
// debug mode, and dmictl as the manager. The substitutes' clock runs 1000 times faster, so
// the service's 1000-second command time-out is one second and its row cache 60 ms.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "iscsi_fixture.h"

namespace iscsi_test {

// A row of a group: attribute id to value.
using Row = std::map<int, nlohmann::json>;
// Group number to its rows.
using Groups = std::map<int, std::vector<Row>>;

class IscsiServiceTest : public IscsiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // dmictl --json with these arguments; fails the test when it does not end within a minute.
  ProgramRun Dmictl(const std::vector<std::string>& arguments);
  // Every row of every group of the component, from one `dmictl show --json`.
  Groups Show();
  std::string Log(const std::string& name) const;

  std::vector<std::string> environment_;
  BackgroundProcess dmisl_;
  BackgroundProcess service_;
};

// The storage-device row (group 5) whose Device Type is type, or an empty row.
Row DeviceRow(const std::vector<Row>& rows, int type);

}  // namespace iscsi_test
