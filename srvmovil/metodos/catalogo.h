#pragma once
// Article pictures sent by the handhelds: the folder they are written to and the rule for
// their file names.

#include <filesystem>
#include <string_view>

namespace zb {

// "imgArticulo" inside the folder of the program file (not the working folder).
std::filesystem::path carpetaImgArticulo();
void setCarpetaImgArticulo(std::filesystem::path folder);  // tests and tools only

// Whether `name` + ".jpg" may name a picture directly inside the pictures folder: a plain
// name (esNombrePlano) that, with its extension, fits a file name on every file system.
bool esNombreImagenValido(std::string_view name);

}  // namespace zb
