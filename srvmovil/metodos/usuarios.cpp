// Server users and permissions: the operators of the handheld applications and the
// permission numbers they hold.

#include "srvmovil/metodos/usuarios.h"

#include <algorithm>

#include "common/activity_log.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"

namespace zb {
namespace {

// May log in to the general handheld application.
constexpr std::int32_t kGeneralPermission = 807915;

// Result codes of CrearModificaUsuario besides a user id.
constexpr std::int32_t kNoUserWithId = 102;
// Returned when the name is taken and no password was sent to tell which user is meant.
constexpr std::int32_t kExistsWithoutPassword = 501;
// Returned when the name is taken but no row with that name has the sent password.
constexpr std::int32_t kExistsWithOtherPassword = 502;

// USUARIO_ID must hold an int64, or std::get throws bad_variant_access. It is narrowed to int32
// because results are int32.
std::int32_t idOf(const DataSet& users, const Row& row) {
  return static_cast<std::int32_t>(std::get<std::int64_t>(users.value(row, "USUARIO_ID")));
}

// Null and any other non-text value read as a shared static empty string. A text result refers
// into ds and lives only as long as ds.
const std::string& stringOrEmpty(const DataSet& ds, const Row& row, std::string_view column) {
  static const std::string empty;
  const std::string* s = std::get_if<std::string>(&ds.value(row, column));
  return s ? *s : empty;
}

}  // namespace

// Both columns are compared byte for byte, so a null column matches only an empty argument.
bool credencialesExactas(const DataSet& rows, const Row& row, const std::string& usuario,
                         const std::string& pass) {
  return stringOrEmpty(rows, row, "USUARIO") == usuario && stringOrEmpty(rows, row, "PASS") == pass;
}

// The SQL finds candidates among the users holding kGeneralPermission, using the database's
// blank-insensitive equality. The exact check decides the answer, so "ana " sent for a stored
// "ana" is refused. The connection can close before the check because rows is already a copy.
bool TMetodosZB::GetUsuario(const std::string& Usuario, const std::string& Pass) {
  Conectar();
  db::Statement q = fdConexion.prepare(
      trans(),
      "SELECT U.USUARIO, U.PASS FROM ZEBRIK_SRVAPP_USUARIOS U "
      "INNER JOIN ZEBRIK_SRVAPP_PERMISOS P ON P.USUARIO_ID = U.USUARIO_ID "
      "WHERE U.USUARIO = :USUARIO AND U.PASS = :PASS AND P.PERMISO_ID = :PERMISO");
  q.set("USUARIO", Usuario).set("PASS", Pass).set("PERMISO", std::int64_t{kGeneralPermission});
  const DataSet rows = q.query(fdTrans);
  Desconectar();
  return std::ranges::any_of(
      rows.rows(), [&](const Row& r) { return credencialesExactas(rows, r, Usuario, Pass); });
}

// With a non-zero id, the user must be one of the rows carrying this name, or 102 is returned; its
// password changes only when a non-empty one is sent, and the id comes back. With id 0, an unused
// name is inserted and the new id is read from RETURNING. A used name with no password gives 501.
// Otherwise the answer is the id of the first row with that name and password, or 502.
std::int32_t TMetodosZB::CrearModificaUsuario(const std::string& Usuario, const std::string& Pass,
                                              std::int32_t IdUsuario) {
  Conectar();
  beginFresh();
  db::Statement byName =
      fdConexion.prepare(fdTrans, "SELECT * FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO = :USUARIO");
  byName.set("USUARIO", Usuario);
  const DataSet users = byName.query(fdTrans);

  std::int32_t result = 0;
  if (IdUsuario != 0) {
    const bool found = std::ranges::any_of(
        users.rows(), [&](const Row& r) { return idOf(users, r) == IdUsuario; });
    if (!found) {
      result = kNoUserWithId;
    } else {
      if (!Pass.empty()) {
        db::Statement upd = fdConexion.prepare(
            fdTrans, "UPDATE ZEBRIK_SRVAPP_USUARIOS SET PASS = :PASS WHERE USUARIO_ID = :ID");
        upd.set("PASS", Pass).set("ID", std::int64_t{IdUsuario});
        upd.execute(fdTrans);
      }
      result = IdUsuario;
    }
  } else if (users.rowCount() == 0) {
    db::Statement ins =
        fdConexion.prepare(fdTrans,
                           "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) "
                           "VALUES (-1, :USUARIO, :PASS) RETURNING USUARIO_ID");
    ins.set("USUARIO", Usuario).set("PASS", Pass);
    ins.execute(fdTrans);
    result = static_cast<std::int32_t>(std::get<std::int64_t>(ins.returned("USUARIO_ID")));
  } else if (Pass.empty()) {
    result = kExistsWithoutPassword;
  } else {
    db::Statement byPass = fdConexion.prepare(
        fdTrans,
        "SELECT USUARIO_ID FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO = :USUARIO AND PASS = :PASS");
    byPass.set("USUARIO", Usuario).set("PASS", Pass);
    const DataSet match = byPass.query(fdTrans);
    result = match.rowCount() > 0 ? idOf(match, match.rows().front()) : kExistsWithOtherPassword;
  }
  Desconectar();
  log("CrearModificaUsuario\t" + std::to_string(result));
  return result;
}

// Always answers 0. A database error reaches the caller as an exception.
std::int32_t TMetodosZB::CrearPermisos(std::int32_t UsuarioID, std::int32_t PermisoID) {
  Conectar();
  beginFresh();
  // Neither the user nor an identical row is checked: a permission may be held twice.
  db::Statement ins = fdConexion.prepare(
      fdTrans,
      "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) "
      "VALUES (-1, :USUARIO_ID, :PERMISO_ID)");
  ins.set("USUARIO_ID", std::int64_t{UsuarioID}).set("PERMISO_ID", std::int64_t{PermisoID});
  ins.execute(fdTrans);
  Desconectar();
  return 0;
}

// The join drops permissions whose user row is gone. No RowsLog is passed, so only the opening
// line is logged.
DataSetList TMetodosZB::ListaPermisos(std::int32_t UsuarioID) {
  log("ListaPermisos\t" + std::to_string(UsuarioID));
  return download(*this,
                  "SELECT P.* FROM ZEBRIK_SRVAPP_PERMISOS P "
                  "INNER JOIN ZEBRIK_SRVAPP_USUARIOS U ON U.USUARIO_ID = P.USUARIO_ID "
                  "WHERE P.USUARIO_ID = :USUARIO_ID",
                  {{"USUARIO_ID", std::int64_t{UsuarioID}}}, {});
}

}  // namespace zb
