// The service as shipped, over a host whose SCSI devices are made of a simulated machine: the
// sysfs tree is written at start under NTORSA_TEST_SG_ROOT, and every SG_IO on its generic
// nodes is answered by the simulated model of the description NTORSA_TEST_SG_MODEL (the
// built-in default machine when unset). NTORSA_MACHINE names the description with
// source = "linux" over that tree.
#include <cstdio>
#include <cstdlib>

#include "machine/machine.h"
#include "machine/testing/host_fixture.h"
#include "service/command_line.h"
#include "service/production_calls.h"

int main(int argc, char** argv) {
  const char* root = std::getenv("NTORSA_TEST_SG_ROOT");
  const char* model = std::getenv("NTORSA_TEST_SG_MODEL");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "ntorsa_over_model_sg: NTORSA_TEST_SG_ROOT is not set\n");
    return 2;
  }
  auto simulated = model != nullptr && *model != '\0'
                       ? machine::LoadMachineFile(model)
                       : machine::ParseMachine(machine::DefaultMachineText(), "default.toml");
  if (!simulated.ok()) {
    std::fprintf(stderr, "ntorsa_over_model_sg: %s\n", simulated.error().c_str());
    return 2;
  }
  static machine::testing::ModelSgDevices nodes;
  machine::testing::WriteHostTree(root, simulated.value(), nodes);
  static machine::ScopedSgDevices in_place(nodes);
  BindPlatform(&ProductionCalls());
  return ServiceEntry(argc, argv);
}
