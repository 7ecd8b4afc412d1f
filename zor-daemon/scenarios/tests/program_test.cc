// The scenario program as a user runs it: what goes to which stream, and the exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// When `exited` is false, `status` holds the raw wait status instead of an exit code.
struct Outcome {
  bool exited = false;
  int status = -1;
  std::string out;
  std::string err;
};

// A file that can't be opened reads as empty text.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program through the shell with `environment` (env(1) arguments) before it.
Outcome run_program(const std::string& environment, const std::string& args) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zor-scenarios-program-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  const std::filesystem::path dir = made ? made : "";
  // Separate files for the two streams let a case assert which one a text went to.
  const std::string command = "env " + environment + " " + ZOR_SCENARIOS_PROGRAM + " " + args +
                              " >" + (dir / "out").string() + " 2>" + (dir / "err").string();
  const int raw = std::system(command.c_str());
  // Both files are read here, before the folder is removed.
  Outcome outcome{WIFEXITED(raw), WIFEXITED(raw) ? WEXITSTATUS(raw) : raw, read_all(dir / "out"),
                  read_all(dir / "err")};
  std::filesystem::remove_all(dir);
  return outcome;
}

TEST(ScenarioProgram, HelpErrorsAndAMissingDataFolderGoWhereTheyBelong) {
  // Unsets all three variables, so the outcome doesn't depend on the machine's own data folder.
  // The help and list cases use it too, which shows that neither needs one.
  const std::string no_data_folder = "-u ZOR_HOME -u XDG_DATA_HOME -u HOME";
  struct Case {
    const char* name;
    std::string environment;
    std::string args;
    int status;
    std::string out_starts;  // the whole of standard output when `out_exact`
    bool out_exact;
    std::string err_starts;
  };
  const Case cases[] = {
      {"--help: the usage on standard output", no_data_folder, "--help", 0, "usage: ", false, ""},
      {"a bad option: the error and the usage on standard error", no_data_folder, "--nocapture", 2,
       "", true, "error: unknown option: --nocapture\n\nusage: "},
      {"a bad thread count: the same", no_data_folder, "--test-threads=0", 2, "", true,
       "error: invalid value for --test-threads: 0\n\nusage: "},
      {"no data folder: its message and nothing run", no_data_folder, "", 1, "", true,
       "XDG_DATA_HOME or HOME must be set: NotPresent\n"},
      {"no data folder, only listing: the names", no_data_folder, "--list", 0, "benign_", false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = run_program(c.environment, c.args);
    // An assertion that ends the test: without a normal exit the status below would not be an exit
    // code.
    ASSERT_TRUE(run.exited) << "stopped by a signal: " << run.status << "\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.out_exact) {
      EXPECT_EQ(run.out, c.out_starts);
    } else {
      // A prefix is enough where the rest is the long usage text or further scenario names.
      EXPECT_TRUE(run.out.starts_with(c.out_starts)) << run.out;
    }
    EXPECT_TRUE(run.err.starts_with(c.err_starts)) << run.err;
    // starts_with("") holds for any text, so a case that expects silence on standard error needs
    // this exact comparison.
    if (c.err_starts.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace
