/*
 * Turns argv into a CommandLine and dispatches its command. Every option group sits in one
 * combined set, so Boost parses them all in one pass, and the positional words are collected under
 * a hidden "words" option. After parsing, checkCommand validates the words and optionFits rejects
 * options that belong to another command; only then are values converted into CommandLine fields.
 * helpText prints the same visible groups, so an option added to a group appears in the help too,
 * and runCommand relies on checkCommand having validated the words it indexes.
 */
#include "srvmovil/commands/command_line.h"

#include <sysexits.h>

#include <boost/program_options.hpp>
#include <iostream>
#include <sstream>

#include "srvmovil/commands/commands.h"
#include "srvmovil/version.h"

namespace zb::cli {
namespace po = boost::program_options;

namespace {

// The visible groups are printed by helpText in this order; hidden exists only so that parsing
// accepts the positional words.
struct Options {
  po::options_description service{"Options of the service"};
  po::options_description common{"Options of every command"};
  po::options_description qr{"Options of qr"};
  po::options_description schema{"Options of schema install"};
  po::options_description hidden;
  po::options_description all;

  Options() {
    service.add_options()                                                                   //
        ("headless", "serve the REST interface without a window, until SIGTERM or SIGINT")  //
        ("admin", po::value<std::string>()->value_name("ADDRESS:PORT"),
         "also listen there for the status page, /status.json, /live, /ready and /metrics");
    common.add_options()  //
        ("dir", po::value<std::string>()->value_name("DIR"),
         "the folder of config.xml (and of the service's files) instead of the working folder")  //
        ("log", po::value<std::string>()->value_name("PATH"),
         "write the activity log to PATH instead of beside the program; a command writes a "
         "log file only with it")               //
        ("help,h", "print this help and exit")  //
        ("version", "print the program's version and build and exit");
    qr.add_options()  //
        ("app", po::value<std::string>()->value_name("APP"),
         "the handheld application: General (default), Verificador, Ruta, Recepción or "
         "\"Verifica documentos\"")  //
        ("address", po::value<std::string>()->value_name("IP"),
         "the server's IPv4 address in the local code (default: the first address of the "
         "machine that is not loopback)")                                                //
        ("svg", po::value<std::string>()->value_name("FILE"), "write the codes as SVG")  //
        ("png", po::value<std::string>()->value_name("FILE"), "write the codes as PNG");
    schema.add_options()  //
        ("user", po::value<std::string>()->value_name("NAME"),
         "install as the database user NAME (its password read from standard input) instead "
         "of the settings' user");
    // Takes every positional word (positional.add with -1), and stays out of the help because
    // helpText prints no group that contains it.
    hidden.add_options()("words", po::value<std::vector<std::string>>());
    all.add(service).add(common).add(qr).add(schema).add(hidden);
  }
};

// Which command takes which option besides the common ones.
bool optionFits(const std::string& option, const std::vector<std::string>& command) {
  // An empty first word means no command, that is, the service itself.
  const std::string first = command.empty() ? "" : command.front();
  // Service options fit only with no command, qr's four options only with qr, and --user only with
  // schema; everything else (dir, log, help, version) fits any command line. For example,
  // `srvmovil config show --png x.png` is refused.
  if (option == "headless" || option == "admin") return first.empty();
  if (option == "app" || option == "address" || option == "svg" || option == "png")
    return first == "qr";
  if (option == "user") return first == "schema";
  return true;
}

std::filesystem::path absolutePath(const po::variables_map& vm, const char* option) {
  // Called only for options present in vm. An empty value such as --dir= is refused with a message
  // that names what is needed.
  const std::string value = vm[option].as<std::string>();
  if (value.empty())
    throw UsageError(
        "--" + std::string(option) + " needs " +
        (std::string(option) == "dir" ? "a folder" : "the path of a file") +
        (std::string(option) == "log" ? " (--log PATH): the path of the log file" : ""));
  // Relative paths resolve against the working folder at parse time.
  return std::filesystem::absolute(value);
}

void checkCommand(const std::vector<std::string>& words) {
  if (words.empty()) return;
  const std::string& first = words.front();
  // extra(from) refuses the first word at index from or beyond. `config show x` gives "'x' is not
  // an argument of 'config show'", and `qr x` gives "'x' is not an argument of 'qr'".
  const auto extra = [&](std::size_t from) {
    if (words.size() > from)
      throw UsageError("'" + words[from] + "' is not an argument of '" + first +
                       (from > 1 ? " " + words[1] : "") + "'");
  };
  if (first == "config") {
    if (words.size() < 2) throw UsageError("'config' needs show, set or test");
    if (words[1] == "show" || words[1] == "test") return extra(2);
    // config set takes any number of words after "set"; their KEY=VALUE form is left to configSet.
    if (words[1] == "set") {
      if (words.size() < 3) throw UsageError("'config set' needs KEY=VALUE");
      return;
    }
    throw UsageError("'" + words[1] + "' is not a command of 'config' (show, set or test)");
  }
  if (first == "schema") {
    if (words.size() < 2 || words[1] != "install")
      throw UsageError(words.size() < 2 ? "'schema' needs install"
                                        : "'" + words[1] + "' is not a command of 'schema'");
    return extra(2);
  }
  if (first == "qr") return extra(1);
  throw UsageError("'" + first + "' is not a command (config, schema or qr)");
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  const Options options;
  po::positional_options_description positional;
  positional.add("words", -1);
  po::variables_map vm;
  // Every Boost parsing error is turned into a UsageError, so callers handle a single exception
  // type.
  try {
    // No abbreviations: "--he" must not turn into "--headless".
    po::store(
        po::command_line_parser(argc, argv)
            .options(options.all)
            .positional(positional)
            .style(po::command_line_style::unix_style ^ po::command_line_style::allow_guessing)
            .run(),
        vm);
  } catch (const po::invalid_command_line_syntax& e) {
    // A value-taking option given last, or as --opt=, lands here. The message uses the option's
    // value name, so a bare --dir reads "--dir needs DIR".
    if (e.kind() == po::invalid_syntax::missing_parameter ||
        e.kind() == po::invalid_syntax::empty_adjacent_parameter) {
      const std::string name = e.get_option_name();
      if (name == "--log") throw UsageError("--log needs the path of the log file (--log PATH)");
      // get_option_name includes the leading dashes, which the lookup does not want; false asks
      // for an exact, unabbreviated match.
      const po::option_description* option = options.all.find_nothrow(name.substr(2), false);
      throw UsageError(name + " needs " +
                       (option ? option->format_parameter() : std::string("a value")));
    }
    throw UsageError(e.what());
  } catch (const po::multiple_occurrences& e) {
    throw UsageError(e.get_option_name() + " is given more than once");
  } catch (const po::error& e) {
    // Catches every other Boost error; the more specific handlers above derive from po::error and
    // must stay before it.
    throw UsageError(e.what());
  }

  CommandLine line;
  if (vm.count("words")) line.command = vm["words"].as<std::vector<std::string>>();
  line.help = vm.count("help") > 0;
  line.version = vm.count("version") > 0;
  // --help and --version skip every check below, so `srvmovil nonsense --help` still prints the
  // help.
  if (line.help || line.version) return line;
  checkCommand(line.command);
  // Runs after checkCommand, so the message only ever names a valid command; the hidden words
  // entry is skipped.
  for (const auto& [name, value] : vm) {
    if (name == "words" || optionFits(name, line.command)) continue;
    throw UsageError("--" + name + " is not an option of " +
                     (line.command.empty() ? "the service" : "'" + line.command.front() + "'"));
  }
  if (vm.count("svg") && vm.count("png")) throw UsageError("--svg and --png exclude each other");
  line.headless = vm.count("headless") > 0;
  // A std::invalid_argument from parseAdminEndpoint is rewrapped with the option's name.
  if (vm.count("admin")) {
    try {
      line.admin = rest::parseAdminEndpoint(vm["admin"].as<std::string>());
    } catch (const std::invalid_argument& e) {
      throw UsageError("--admin: " + std::string(e.what()));
    }
  }
  // These four go through absolutePath, so every path stored in CommandLine is absolute and
  // non-empty.
  if (vm.count("log")) line.logFile = absolutePath(vm, "log");
  if (vm.count("dir")) line.dir = absolutePath(vm, "dir");
  if (vm.count("svg")) line.svg = absolutePath(vm, "svg");
  if (vm.count("png")) line.png = absolutePath(vm, "png");
  if (vm.count("app")) line.app = vm["app"].as<std::string>();
  if (vm.count("address")) line.address = vm["address"].as<std::string>();
  if (vm.count("user")) {
    line.user = vm["user"].as<std::string>();
    // An empty --user is refused, as an empty path is.
    if (line.user->empty()) throw UsageError("--user needs the name of a database user");
  }
  return line;
}

std::string helpText() {
  // Built from the same option groups the parser uses, so the printed options match what is
  // accepted.
  const Options options;
  std::ostringstream out;
  out << "Usage:\n"
         "  srvmovil [--headless] [--admin ADDRESS:PORT] [--log PATH] [--dir DIR]\n"
         "  srvmovil config show [--dir DIR]\n"
         "  srvmovil config set KEY=VALUE... [--dir DIR]\n"
         "  srvmovil config test [--dir DIR]\n"
         "  srvmovil schema install [--user NAME] [--dir DIR]\n"
         "  srvmovil qr [--app APP] [--address IP] [--svg FILE | --png FILE] [--dir DIR]\n"
         "  srvmovil --help | --version\n"
         "\n"
         "Without a command the program opens the control panel (a display is needed), or\n"
         "serves the REST interface with --headless.\n"
         "\n"
         "Commands:\n"
         "  config show     every key of config.xml, its value and whether it is the default\n"
         "                  (passwords as ********)\n"
         "  config set      change keys; a refused value changes nothing. Pass=- (also PassREST,\n"
         "                  PassSYSDBA) reads the value from standard input\n"
         "  config test     connect, check the ERP version and install the server's own tables,\n"
         "                  a line per step; exit 0 only when the service could start\n"
         "  schema install  install every family's tables ahead of the handhelds' first call\n"
         "  qr              the handhelds' QR codes (local network and internet) in the\n"
         "                  terminal, or as an image file\n"
         "\n"
      << options.service << "\n"
      << options.common << "\n"
      << options.qr << "\n"
      << options.schema << "\n"
      << "Exit status: 0 success; 64 a command line that is not valid; 65 a refused value;\n"
         "66 a missing settings file or folder; 69 the database cannot be used; 73 a table that\n"
         "could not be installed; 74 a file that could not be written; 77 a file that may not\n"
         "be written; 78 a settings file that cannot be used; 1 the service did not start.\n";
  return out.str();
}

std::string versionText() {
  return "srvmovil " + programVersion() + " (build " + buildId() + ")\n";
}

int runCommand(const CommandLine& line) {
  const std::vector<std::string>& words = line.command;
  // Indexes words[1] without checks because checkCommand guarantees that config has a second word
  // and that it is show, test or set. Whatever falls through to configSet is therefore `config
  // set`, passed its assignments.
  if (words[0] == "config") {
    if (words[1] == "show") return configShow();
    if (words[1] == "test") return configTest();
    return configSet({words.begin() + 2, words.end()});
  }
  if (words[0] == "schema") return schemaInstall(line.user);
  // Only qr reaches here, since checkCommand refuses every other first word.
  return qr(line);
}

}  // namespace zb::cli
