// The command line: help, version, the service's options and the refusals that name what is
// wrong, both parsed and as the program answers them.

#include "srvmovil/commands/command_line.h"

#include <sysexits.h>

#include <regex>

#include "srvmovil/version.h"
#include "tests/srvmovil/commands/commands_fixture.h"

namespace zb::test {
namespace {

using Args = std::vector<std::string>;

// Puts "srvmovil" in front as argv[0], so the parser sees the arguments as a started program
// would. The pointers in raw stay valid because args, which owns the strings, lives until the call
// returns.
cli::CommandLine parse(Args args) {
  args.insert(args.begin(), "srvmovil");
  std::vector<const char*> raw;
  for (const auto& a : args) raw.push_back(a.c_str());
  return cli::parseCommandLine(static_cast<int>(raw.size()), raw.data());
}

// Each option works both as "--opt value" and as "--opt=value". Relative paths are resolved
// against the test's working directory by std::filesystem::absolute.
TEST(CommandLine, TheServiceOptionsAsBefore) {
  // Without --admin the admin field stays empty; ->port and ->address below are read only where
  // --admin was given.
  EXPECT_FALSE(parse({"--headless"}).admin);
  EXPECT_TRUE(parse({"--headless"}).headless);
  EXPECT_EQ(parse({"--admin", "127.0.0.1:9100", "--headless"}).admin->port, 9100);
  // The bracketed IPv6 form gives the address without its brackets: "[::1]:9101" yields "::1" and,
  // by the same rule, port 9101.
  EXPECT_EQ(parse({"--headless", "--admin=[::1]:9101"}).admin->address, "::1");
  EXPECT_EQ(parse({"--headless", "--log", "registro/x.log"}).logFile,
            std::filesystem::absolute("registro/x.log"));
  EXPECT_EQ(parse({"--log=x.log"}).logFile, std::filesystem::absolute("x.log"));

  const cli::CommandLine qr = parse({"qr", "--app", "Verificador", "--png", "a.png"});
  EXPECT_EQ(qr.command, Args{"qr"});
  EXPECT_EQ(qr.app, "Verificador");
  EXPECT_EQ(qr.png, std::filesystem::absolute("a.png"));
  // The assignments after "config set" stay as command words unchanged, "-" included; the parser
  // does not check them.
  EXPECT_EQ(parse({"config", "set", "Pass=-", "Tipo=0"}).command,
            (Args{"config", "set", "Pass=-", "Tipo=0"}));
}

// A case passes when parsing throws UsageError and the message contains its text somewhere, so
// messages may carry more words than the case names.
TEST(CommandLine, RefusalsNameWhatIsWrong) {
  struct Case {
    Args args;
    std::string named;
  };
  for (const Case& c : std::vector<Case>{
           {{"--bogus"}, "--bogus"},
           {{"--he"}, "--he"},  // no abbreviations
           {{"frobnicate"}, "'frobnicate' is not a command"},
           {{"config"}, "'config' needs show, set or test"},
           {{"config", "frob"}, "'frob' is not a command of 'config'"},
           {{"config", "show", "extra"}, "'extra' is not an argument of 'config show'"},
           {{"config", "set"}, "'config set' needs KEY=VALUE"},
           {{"schema"}, "'schema' needs install"},
           {{"qr", "now"}, "'now' is not an argument of 'qr'"},
           {{"--svg", "x.svg"}, "--svg is not an option of the service"},
           {{"config", "show", "--headless"}, "--headless is not an option of 'config'"},
           {{"qr", "--user", "SYSDBA"}, "--user is not an option of 'qr'"},
           {{"qr", "--svg", "a", "--png", "b"}, "--svg and --png exclude each other"},
           {{"--headless", "--log"}, "--log needs the path of the log file"},
           {{"--headless", "--log="}, "--log needs the path of the log file"},
           {{"qr", "--svg="}, "--svg needs FILE"},
           {{"--headless", "--admin"}, "--admin needs ADDRESS:PORT"},
           {{"--admin", "9100"}, "'9100' has no port"},
           {{"--admin="}, "--admin needs ADDRESS:PORT"},
           {{"--admin", "127.0.0.1:1", "--admin=127.0.0.1:2"}, "--admin is given more than once"},
           {{"--headless", "--admin", "localhost:9100"},
            "'localhost:9100' does not start with an IP address"},
       }) {
    // If parse returns, ADD_FAILURE records a failure that does not stop the test, so the
    // remaining cases still run.
    try {
      parse(c.args);
      ADD_FAILURE() << c.args.front() << " was accepted";
    } catch (const cli::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

// Runs the built program as a child process and checks its exit status and its output streams, not
// a parsed structure.
TEST(CommandLine, TheProgramsAnswers) {
  const ProgramRun help = runProgram(ZB_SRVMOVIL_PROGRAM, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word :
       {"config show", "config set", "config test", "schema install", "qr", "--headless", "--admin",
        "--log", "--dir", "--app", "--address", "--svg", "--png", "--user", "--version", "--help"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;

  const ProgramRun version = runProgram(ZB_SRVMOVIL_PROGRAM, {"--version"});
  EXPECT_EQ(version.status, 0);
  // regex_match must cover the whole output, so "srvmovil 1.4.0 (build 3fa9c2e, Release)" followed
  // by one newline passes, and any extra line fails.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("srvmovil " + programVersion() +
                                                       " \\(build [0-9a-f+a-z]+, \\w*\\)\n")))
      << version.out;
  // The version must be exactly three dot-separated numbers, such as "1.4.0".
  EXPECT_TRUE(std::regex_match(programVersion(), std::regex("\\d+\\.\\d+\\.\\d+")));

  // Unknown options and unknown commands both end with EX_USAGE, and stderr names the offending
  // word.
  const ProgramRun unknown = runProgram(ZB_SRVMOVIL_PROGRAM, {"--headless", "--frobnicate"});
  EXPECT_EQ(unknown.status, EX_USAGE);
  EXPECT_NE(unknown.err.find("--frobnicate"), std::string::npos) << unknown.err;
  const ProgramRun command = runProgram(ZB_SRVMOVIL_PROGRAM, {"frobnicate"});
  EXPECT_EQ(command.status, EX_USAGE);
  EXPECT_NE(command.err.find("'frobnicate'"), std::string::npos) << command.err;

  // A folder that does not exist ends with EX_NOINPUT, and the message repeats the option and the
  // path as they were given.
  const ProgramRun noFolder =
      runProgram(ZB_SRVMOVIL_PROGRAM, {"config", "show", "--dir", "/nonexistent/srvmovil"});
  EXPECT_EQ(noFolder.status, EX_NOINPUT);
  EXPECT_NE(noFolder.err.find("--dir /nonexistent/srvmovil"), std::string::npos) << noFolder.err;
}

}  // namespace
}  // namespace zb::test
