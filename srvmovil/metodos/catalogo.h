#pragma once
// Article pictures sent by the handhelds: the folder they are written to and the rule for
// their file names.

#include <filesystem>
#include <string_view>

namespace zb {

// "imgArticulo" inside the folder of the program file (not the working folder).
std::filesystem::path articlePicturesFolder();
void setArticlePicturesFolder(std::filesystem::path folder);  // tests and tools only

// Whether `name` + ".jpg" may name a picture directly inside the pictures folder: a plain
// name (isPlainFileName) that, with its extension, fits a file name on every file system.
bool isValidPictureName(std::string_view name);

namespace catalogo {

// The statements of the two catalogue downloads (also measured on their own by the
// benchmark).
inline constexpr const char* kSqlArticulos =
    "SELECT A.ARTICULO_ID, A.NOMBRE, C.CLAVE_ARTICULO AS CLAVE, A.UNIDAD_VENTA AS UNI_VENTA, "
    "A.UNIDAD_COMPRA AS UNI_COMPRA, A.CONTENIDO_UNIDAD_COMPRA AS CONTENIDO, A.SEGUIMIENTO "
    "FROM ARTICULOS A "
    "LEFT JOIN CLAVES_ARTICULOS C ON C.ARTICULO_ID = A.ARTICULO_ID "
    "AND C.ROL_CLAVE_ART_ID = 17 "
    "WHERE A.FECHA_HORA_ULT_MODIF >= :ULTIMA_MODIF";

// A code whose role is null is not a principal code, so it is listed too.
inline constexpr const char* kSqlClaves =
    "SELECT C.CLAVE_ARTICULO_ID, C.ARTICULO_ID, C.CLAVE_ARTICULO, R.NOMBRE AS ROL_CLAVE, "
    "COALESCE(C.CONTENIDO_EMPAQUE, 1) AS CONTENIDO_EMPAQUE "
    "FROM CLAVES_ARTICULOS C "
    "INNER JOIN ARTICULOS A ON A.ARTICULO_ID = C.ARTICULO_ID "
    "LEFT JOIN ROLES_CLAVES_ARTICULOS R ON R.ROL_CLAVE_ART_ID = C.ROL_CLAVE_ART_ID "
    "WHERE C.ROL_CLAVE_ART_ID IS DISTINCT FROM 17 "
    "AND A.FECHA_HORA_ULT_MODIF >= :ULTIMA_MODIF";

// Filter 'A' searches names, 'C' codes; both case- and accent-insensitively, whatever
// collation the customer's columns have. The text is widened so that one longer than the
// column simply matches nothing.
inline constexpr const char* kSqlBusqueda =
    "SELECT A.ARTICULO_ID, A.NOMBRE, C.CLAVE_ARTICULO, R.NOMBRE AS ROL, C.ROL_CLAVE_ART_ID, "
    "C.CONTENIDO_EMPAQUE, R.ES_CLAVE_EMPAQUE, I.IMAGEN, A.ESTATUS "
    "FROM ARTICULOS A "
    "LEFT JOIN CLAVES_ARTICULOS C ON C.ARTICULO_ID = A.ARTICULO_ID "
    "LEFT JOIN ROLES_CLAVES_ARTICULOS R ON R.ROL_CLAVE_ART_ID = C.ROL_CLAVE_ART_ID "
    "LEFT JOIN IMAGENES_ARTICULOS I ON I.ARTICULO_ID = A.ARTICULO_ID "
    "AND I.ROL_IMAGEN_ART_ID = 64 "
    "WHERE (:FILTRO = 'A' AND A.NOMBRE COLLATE ES_ES_CI_AI "
    "CONTAINING CAST(:NOMBRE AS VARCHAR(32765))) "
    "OR (:FILTRO = 'C' AND C.CLAVE_ARTICULO COLLATE ES_ES_CI_AI "
    "CONTAINING CAST(:CLAVE AS VARCHAR(32765)))";

}  // namespace catalogo

}  // namespace zb
