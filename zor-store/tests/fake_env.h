// A made-up environment for the data-directory rules, so that no test calls setenv (which races
// getenv in a threaded program) or depends on the real HOME.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zor/store/env.h"

namespace zor::store::testing {

inline EnvLookup fake_env(std::map<std::string, EnvVar, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(name);
    return it == vars.end() ? EnvVar::not_present() : it->second;
  };
}

}  // namespace zor::store::testing
