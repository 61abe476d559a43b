/*
 * Fills a table of libpq function pointers and hands out one shared copy of it. The preprocessor
 * picks how load() gets the addresses: looked up by name in a shared library opened at run time,
 * or taken from the functions linked in. Both ways expand the same function list, so an entry
 * added there reaches each.
 */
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
  // The search goes on after a miss, so only the first missing name is kept for the message.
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
// For the entry (status, PQstatus) this becomes find(handle, "PQstatus", l.status, missing).
#define TESSALINE_LIBPQ_FIND(field, name) find(handle, #name, l.field, missing);
  TESSALINE_LIBPQ_FUNCTIONS(TESSALINE_LIBPQ_FIND)
#undef TESSALINE_LIBPQ_FIND
  if (!missing.empty()) {
    return std::unexpected("the PostgreSQL client library " + std::string(kLibraryName) + " lacks " + missing);
  }
  return l;
}

#else

std::expected<Library, std::string> load() {
  Library l{};
#define TESSALINE_LIBPQ_LINKED(field, name) l.field = &::name;
  TESSALINE_LIBPQ_FUNCTIONS(TESSALINE_LIBPQ_LINKED)
#undef TESSALINE_LIBPQ_LINKED
  return l;
}

#endif

}  // namespace

std::expected<const Library*, std::string> library() {
  // Loaded once; a failure is reported again to every caller.
  static const std::expected<Library, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static above, so callers must not free it.
  return &*loaded;
}

}  // namespace store::pg
