/* The peer of the bridge with a store: an issuer that makes every token
 * durable in its own transaction before answering, as a bridge without group
 * commit would. It reads request lines, and for each one inserts a token row
 * of the size the program stores (serial, epoch, 64-hex payload digest, the
 * authority's name, 64-hex signature) into a WAL database with
 * synchronous=FULL, commits, then writes one answer line.
 *
 *     commit_each DATABASE < requests > answers
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int fail(sqlite3 *db, const char *what) {
  fprintf(stderr, "commit_each: %s: %s\n", what, sqlite3_errmsg(db));
  return 1;
}

static int run(sqlite3 *db, sqlite3_stmt *statement) {
  const int code = sqlite3_step(statement);
  sqlite3_reset(statement);
  return code == SQLITE_DONE;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: commit_each DATABASE < requests\n");
    return 2;
  }
  sqlite3 *db = NULL;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return fail(db, "open");
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                   "CREATE TABLE IF NOT EXISTS tokens (serial INTEGER PRIMARY KEY, epoch INTEGER NOT NULL,"
                   " payload_hash TEXT NOT NULL, authority TEXT NOT NULL, signature TEXT NOT NULL) STRICT;",
                   NULL, NULL, NULL) != SQLITE_OK) {
    return fail(db, "schema");
  }
  sqlite3_stmt *begin, *insert, *commit;
  if (sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO tokens VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "COMMIT", -1, &commit, NULL) != SQLITE_OK) {
    return fail(db, "prepare");
  }
  static const char authority[] = "Kestrilon Tessaline Legal TSA Node";
  char line[1 << 16], digest[65], signature[65];
  long long serial = 100001;
  while (fgets(line, sizeof line, stdin) != NULL) {
    const long long epoch = (long long)time(NULL);
    snprintf(digest, sizeof digest, "%064llx", serial * 2654435761LL);
    snprintf(signature, sizeof signature, "%064llx", serial * 40503LL + epoch);
    if (!run(db, begin)) return fail(db, "begin");
    sqlite3_bind_int64(insert, 1, serial);
    sqlite3_bind_int64(insert, 2, epoch);
    sqlite3_bind_text(insert, 3, digest, 64, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, authority, sizeof authority - 1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, signature, 64, SQLITE_STATIC);
    if (!run(db, insert)) return fail(db, "insert");
    if (!run(db, commit)) return fail(db, "commit");
    /* The answer is written only once its token is durable. */
    printf("{\"id\":%lld,\"jsonrpc\":\"2.0\",\"result\":{\"epoch\":%lld,\"serial\":%lld,\"signature\":\"%s\"}}\n",
           serial - 100001, epoch, serial, signature);
    if (fflush(stdout) != 0) return 1;
    ++serial;
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}
