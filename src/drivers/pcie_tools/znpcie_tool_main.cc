#include "tool_common.h"

int main(int argc, char** argv) { return zn::pcie_tools::ZnpcieToolMain(argc, argv); }
