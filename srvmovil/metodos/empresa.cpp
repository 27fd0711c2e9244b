// Company data and media: what the handhelds need that belongs to no one application.

#include <stdexcept>

#include "common/activity_log.h"
#include "common/files.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"

namespace zb {

std::int32_t TMetodosZB::VersionColectora() {
  // The data collector compares this with its own version; it touches no database.
  constexpr std::int32_t version = 7;
  log("VersionColectora\t" + std::to_string(version));
  return version;
}

DataSetList TMetodosZB::DatosEmpresa() {
  log("DatosEmpresa");
  return download(*this, "SELECT * FROM DATOS_EMPRESA", {}, {});
}

DataSetList TMetodosZB::ImagenEmpresaPV() {
  // LIKE, as the ERP names it: each underscore matches any one character.
  return download(*this,
                  "select VALOR_BLOB from registry r "
                  "where r.nombre like 'IMAGEN_EMPRESA_1'",
                  {},
                  [](std::size_t n) { log("ImagenEmpresaPV\tRegistros:" + std::to_string(n)); });
}

FileStream TMetodosZB::VideoStream(const std::string& Dispositivo, const std::string& FileName) {
  // Only files directly inside the videos folder may be read.
  if (!isPlainFileName(FileName))
    throw std::invalid_argument("Nombre de archivo no válido: " + FileName);
  const std::filesystem::path folder = videosFolder();
  log("VideoStream\t" + Dispositivo + "\tRuta:" + (folder / FileName).string());
  // Opened once, without following a link, and sent from this descriptor.
  FileStream file = FileStream::openInFolder(folder, FileName);
  log("VideoStream\t" + Dispositivo + "\tEnviado...");
  return file;
}

}  // namespace zb
