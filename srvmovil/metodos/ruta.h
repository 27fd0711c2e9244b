#pragma once
// The statements of the route downloads that grow with the customer's data (also measured on
// their own by the benchmark).

namespace zb::ruta {

inline constexpr const char* kSqlArticulos =
    "SELECT * FROM ZEBRIK_RUTA_ARTICULOS(:n_Vendedor_id, :n_Almacen_id, "
    ":f_UltimaModificacion)";

inline constexpr const char* kSqlPreciosArt =
    "SELECT * FROM ZEBRIK_RUTA_ART_PRECIOS(:n_Vendedor_id, "
    ":f_UltimaModificacion)";

inline constexpr const char* kSqlSaldos =
    "SELECT * FROM ZEBRIK_RUTA_SALDOS "
    "(:N_VENDEDOR_ID, :C_SUPERVISOR, :C_CLIENTE_ASIG, :f_UltimaModificacion)";

inline constexpr const char* kSqlSaldosCancel =
    "SELECT * FROM ZEBRIK_RUTA_SALDOS_CANCEL "
    "(:N_VENDEDOR_ID, :C_SUPERVISOR,  "
    ":C_CLIENTE_ASIG, :f_UltimaModificacion)";

inline constexpr const char* kSqlSaldosDelete =
    "SELECT * FROM ZEBRIK_RUTA_SALDOS_DEL "
    "WHERE FECHA_HORA_ELIMINADO  "
    "between :f_UltimaModificacion and current_timestamp";

// The supervisor flag goes as a boolean to the customers' procedure and as "S"/"N" to the
// others.
inline constexpr const char* kSqlClientes =
    "SELECT * FROM ZEBRIK_RUTA_CLI(:n_Vendedor_id, :c_Supervisor, "
    ":c_Client_asig, :f_UltimaModificacion)";

inline constexpr const char* kSqlDirsClientes =
    "SELECT * FROM ZEBRIK_RUTA_DIRS_CLI(:n_Vendedor_id, :c_Supervisor, "
    ":Client_asig, :f_UltimaModificacion)";

}  // namespace zb::ruta
