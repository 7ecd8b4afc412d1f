#include <iostream>

#include "runner.h"
#include "scenarios.h"
#include "zor/store/paths.h"

int main(int argc, char** argv) {
  // The nodes find their data folder deep inside a scenario, where a missing one stops the whole
  // process; asking first turns that into a plain error before anything starts.
  const zor::scenarios::Prepare data_folder = []() -> std::expected<void, std::string> {
    auto found = zor::store::find_data_dir();
    if (!found) return std::unexpected(std::move(found.error()));
    return {};
  };
  return zor::scenarios::run_main(zor::scenarios::scenario_table(), argc, argv, std::cout,
                                  std::cerr, data_folder);
}
