// zor-bench: every benchmark figure of zor-core in one run, one line "name value unit" each on
// standard output (medians; ratios from the same run).
//
//   zor-bench                  all areas, in the order below
//   zor-bench stream dial      only the named areas (for profiling one of them)
//
// The memory figures come first, while the process is still quiet. Hosts get a fresh data
// directory of their own, removed at the end.
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "figures.h"
#include "zor/testkit/temp_dir.h"

namespace {

struct Area {
  std::string_view name;
  void (*run)(zor::bench::Report&);
};

constexpr Area kAreas[] = {
    {"conns", zor::bench::conns_figures},   {"leak", zor::bench::leak_figure},
    {"quic", zor::bench::quic_figures},     {"dial", zor::bench::dial_figures},
    {"hop", zor::bench::hop_figures},
    {"stream", zor::bench::stream_figures}, {"pairing", zor::bench::pairing_figure},
    {"codec", zor::bench::codec_figures},   {"relay", zor::bench::relay_figures},
};

bool wanted(std::string_view area, int argc, char** argv) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    if (area == argv[i]) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], zor::bench::kDialerFlag) == 0) {
    return zor::bench::run_dialer_process(argc, argv);
  }
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const Area& area : kAreas) known = known || area.name == argv[i];
    if (!known) zor::bench::fail("usage", std::string("no area named ") + argv[i]);
  }

  // Set before any host starts: the environment is read, never written, once threads run.
  zor::testkit::TempDir home;
  ::setenv("ZOR_HOME", home.path().c_str(), 1);

  zor::bench::Report report;
  if (wanted("quic", argc, argv)) zor::bench::raw_stream_alone_figure(report);
  for (const Area& area : kAreas) {
    if (wanted(area.name, argc, argv)) area.run(report);
  }
  return 0;
}
