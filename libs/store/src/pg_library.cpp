#include "pg_library.h"

#ifdef TESSALINE_LIBPQ_LOADED
#include <dlfcn.h>
#endif

namespace store::pg {
namespace {

#ifdef TESSALINE_LIBPQ_LOADED

constexpr const char* kLibraryName = "libpq.so.5";

template <class Function>
bool find(void* handle, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  if (function == nullptr && missing.empty()) missing = name;
  return function != nullptr;
}

std::expected<Library, std::string> load() {
  // Never unloaded: libpq keeps global state (its TLS library) for the life
  // of the process.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot load the PostgreSQL client library (") + (why ? why : kLibraryName) +
                           "); install Debian's libpq5");
  }
  Library l{};
  std::string missing;
  find(handle, "PQconnectdbParams", l.connectdb_params, missing);
  find(handle, "PQstatus", l.status, missing);
  find(handle, "PQerrorMessage", l.error_message, missing);
  find(handle, "PQfinish", l.finish, missing);
  find(handle, "PQsetNoticeProcessor", l.set_notice_processor, missing);
  find(handle, "PQtransactionStatus", l.transaction_status, missing);
  find(handle, "PQexec", l.exec, missing);
  find(handle, "PQexecParams", l.exec_params, missing);
  find(handle, "PQprepare", l.prepare, missing);
  find(handle, "PQexecPrepared", l.exec_prepared, missing);
  find(handle, "PQresultStatus", l.result_status, missing);
  find(handle, "PQresultErrorField", l.result_error_field, missing);
  find(handle, "PQcmdTuples", l.cmd_tuples, missing);
  find(handle, "PQcmdStatus", l.cmd_status, missing);
  find(handle, "PQntuples", l.ntuples, missing);
  find(handle, "PQgetvalue", l.getvalue, missing);
  find(handle, "PQgetlength", l.getlength, missing);
  find(handle, "PQgetisnull", l.getisnull, missing);
  find(handle, "PQclear", l.clear, missing);
  if (!missing.empty()) {
    return std::unexpected("the PostgreSQL client library " + std::string(kLibraryName) + " lacks " + missing);
  }
  return l;
}

#else

std::expected<Library, std::string> load() {
  return Library{&PQconnectdbParams, &PQstatus,          &PQerrorMessage, &PQfinish,      &PQsetNoticeProcessor,
                 &PQtransactionStatus, &PQexec,          &PQexecParams,   &PQprepare,     &PQexecPrepared,
                 &PQresultStatus,    &PQresultErrorField, &PQcmdTuples,   &PQcmdStatus,   &PQntuples,
                 &PQgetvalue,        &PQgetlength,       &PQgetisnull,    &PQclear};
}

#endif

}  // namespace

std::expected<const Library*, std::string> library() {
  // Loaded once; a failure is reported again to every caller.
  static const std::expected<Library, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace store::pg
