// The PostgreSQL client library, libpq, as a table of the functions the store
// calls. On Linux it is loaded (libpq.so.5, Debian's libpq5) the first time a
// server store is opened, so that a run without one never pays for loading
// it and the TLS, Kerberos and LDAP libraries it pulls in; on Windows it is
// linked statically and the table points at it.
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <string>

namespace store::pg {

// The functions of libpq the store calls: the table's field, libpq's name.
#define TESSALINE_LIBPQ_FUNCTIONS(X)                                                                   \
  X(connectdb_params, PQconnectdbParams)                                                              \
  X(status, PQstatus)                                                                                 \
  X(error_message, PQerrorMessage)                                                                    \
  X(finish, PQfinish)                                                                                 \
  X(set_notice_processor, PQsetNoticeProcessor)                                                       \
  X(transaction_status, PQtransactionStatus)                                                          \
  X(exec, PQexec)                                                                                     \
  X(exec_params, PQexecParams)                                                                        \
  X(prepare, PQprepare)                                                                               \
  X(exec_prepared, PQexecPrepared)                                                                    \
  X(result_status, PQresultStatus)                                                                    \
  X(result_error_field, PQresultErrorField)                                                           \
  X(cmd_tuples, PQcmdTuples)                                                                          \
  X(cmd_status, PQcmdStatus)                                                                          \
  X(ntuples, PQntuples)                                                                               \
  X(getvalue, PQgetvalue)                                                                             \
  X(getlength, PQgetlength)                                                                           \
  X(getisnull, PQgetisnull)                                                                           \
  X(clear, PQclear)

struct Library {
#define TESSALINE_LIBPQ_FIELD(field, name) decltype(&::name) field;
  TESSALINE_LIBPQ_FUNCTIONS(TESSALINE_LIBPQ_FIELD)
#undef TESSALINE_LIBPQ_FIELD
};

// The library, loaded on the first call; the reason when it cannot be.
std::expected<const Library*, std::string> library();

}  // namespace store::pg
