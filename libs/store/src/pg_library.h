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

struct Library {
  decltype(&::PQconnectdbParams) connectdb_params;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) error_message;
  decltype(&::PQfinish) finish;
  decltype(&::PQsetNoticeProcessor) set_notice_processor;
  decltype(&::PQtransactionStatus) transaction_status;
  decltype(&::PQexec) exec;
  decltype(&::PQexecParams) exec_params;
  decltype(&::PQprepare) prepare;
  decltype(&::PQexecPrepared) exec_prepared;
  decltype(&::PQresultStatus) result_status;
  decltype(&::PQresultErrorField) result_error_field;
  decltype(&::PQcmdTuples) cmd_tuples;
  decltype(&::PQcmdStatus) cmd_status;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQclear) clear;
};

// The library, loaded on the first call; the reason when it cannot be.
std::expected<const Library*, std::string> library();

}  // namespace store::pg
