// dmictl: a manager's command line for the DMI Service Layer.
#include <iostream>
#include <string>
#include <vector>

#include "tools/dmictl/commands.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return dmictl::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
