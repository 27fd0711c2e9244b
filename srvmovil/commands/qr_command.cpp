// qr: the handhelds' codes, as the control panel draws them, in the terminal or a file.

#include <sysexits.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdlib>
#include <iostream>

#include "common/connection_settings.h"
#include "common/files.h"
#include "common/system.h"
#include "common/terminal.h"
#include "srvmovil/commands/commands.h"
#include "srvmovil/qr/qr_code.h"

namespace zb::cli {

namespace {

// A file's name with "-internet" before its extension, for the second code.
std::filesystem::path internetFile(const std::filesystem::path& file) {
  // For example "codes.png" becomes "codes-internet.png", and a name without extension such as
  // "codes" becomes "codes-internet". The folder is kept.
  std::filesystem::path out = file;
  out.replace_filename(file.stem().string() + "-internet" + file.extension().string());
  return out;
}

}  // namespace

// The application's index in aplicaciones is what payloadAplicacion receives. A name that matches
// no entry leaves -1 and ends as a usage error.
int qr(const CommandLine& line) {
  int aplicacion = -1;
  for (int i = 0; i < static_cast<int>(std::size(aplicaciones)); ++i)
    if (line.app == aplicaciones[i]) aplicacion = i;
  if (aplicacion < 0) {
    std::cerr << "srvmovil: --app: '" << line.app
              << "' is not an application (General, Verificador, Ruta, Recepción or "
                 "\"Verifica documentos\")\n";
    return EX_USAGE;
  }
  std::string address;
  // An address given on the command line must parse as IPv4 text. Without one, the first of this
  // machine's IPv4 addresses is used.
  if (line.address) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(*line.address, ec);
    if (ec) {
      std::cerr << "srvmovil: --address: '" << *line.address << "' is not an IPv4 address\n";
      return EX_USAGE;
    }
    address = *line.address;
  } else {
    const std::vector<std::string> addresses = localIPv4Addresses();
    if (addresses.empty()) {
      std::cerr << "srvmovil: this machine has no IPv4 address; name one with --address\n";
      return EX_UNAVAILABLE;
    }
    address = addresses.front();
  }

  std::string problem;
  if (const int status = settingsFileProblem(problem)) {
    std::cerr << "srvmovil: " << problem << "\n";
    return status;
  }
  // Read only: the codes must not add keys to the file.
  const auto key = [](std::string ConnectionSettings::*field) {
    const ConnectionKey& k = connectionKey(field);
    return settingsStore().readIfPresent(seccionConexion, k.name).value_or(k.defaultValue);
  };
  const std::string port = key(&ConnectionSettings::PuertoREST);
  const std::string ddns = key(&ConnectionSettings::DDNS);
  struct Code {
    const char* title;
    std::string payload;
  };
  // The local code always comes first. The internet code uses DDNS with the same port and exists
  // only when DDNS is non-empty.
  std::vector<Code> codes = {
      {"Conexión Local", payloadAplicacion(payloadQR(address, port), aplicacion)}};
  if (!ddns.empty())
    codes.push_back(
        {"Conexión por internet", payloadAplicacion(payloadQR(ddns, port), aplicacion)});

  // With neither --svg nor --png the codes go to standard output. Colours are used only when that
  // output is a terminal and TERM is set to something other than "dumb".
  if (!line.svg && !line.png) {
    const char* term = std::getenv("TERM");
    const bool colours = standardOutputIsTerminal() && term && std::string_view(term) != "dumb";
    for (const Code& c : codes)
      std::cout << c.title << ": " << c.payload << "\n"
                << qrTerminal(encodeQr(c.payload), colours) << "\n";
    if (ddns.empty()) std::cout << "No internet code: DDNS is empty.\n";
    return 0;
  }
  // When both options are given, --svg wins. An SVG is sized at 8 pixels per module, and the PNG
  // uses the same scale.
  const std::filesystem::path file = line.svg ? *line.svg : *line.png;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::filesystem::path target = i == 0 ? file : internetFile(file);
    const QrMatrix m = encodeQr(codes[i].payload);
    try {
      // Each file is written whole or not at all. If the internet code fails, the local file
      // written before it stays.
      writeFileAtomically(target, line.svg ? qrSvg(m, m.size * 8) : qrPng(m, 8), 0644);
    } catch (const std::exception& e) {
      std::cerr << "srvmovil: " << e.what() << "\n";
      return EX_CANTCREAT;
    }
    std::cout << codes[i].title << ": " << codes[i].payload << " -> " << target.string() << "\n";
  }
  if (ddns.empty()) std::cout << "No internet code: DDNS is empty.\n";
  return 0;
}

}  // namespace zb::cli
