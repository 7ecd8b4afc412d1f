#include <iostream>

#include "runner.h"
#include "scenarios.h"

int main(int argc, char** argv) {
  return zor::scenarios::run_main(zor::scenarios::scenario_table(), argc, argv, std::cout);
}
