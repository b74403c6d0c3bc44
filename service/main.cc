// VarNtOrsaService: installs or removes itself, runs as a console program, or runs as the
// service under the Service Control Manager.
#include "service/command_line.h"
#include "service/production_calls.h"

int main(int argc, char** argv) {
  BindPlatform(&ProductionCalls());
  return ServiceEntry(argc, argv);
}
