// The reference of the registration benchmark: the same INSERT that
// POST /controllers runs, one BEGIN/INSERT/COMMIT transaction per row, with
// the server's open flags and pragmas (busy_timeout 5000, locking_mode
// NORMAL, synchronous NORMAL, the default rollback journal), from THREADS
// threads that each have their own connection, for SECONDS seconds.
// Usage: insert_ref DB THREADS SECONDS   (prints key=value lines)
#define _GNU_SOURCE
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

// Each worker opens its own connection, prepares its statements once, then writes one row per pass
// until the shared stop time. main sets path and stopAt before starting the threads, which only
// read them; the atomic counters are the only variables here that several workers write. The
// totals are read after the joins.
static const char* kInsert =
    "INSERT INTO `controllers` (`created_at`,`updated_at`,`deleted_at`,`cid`,`cname`,`key`) "
    "VALUES (?,?,?,?,?,?)";

static const char* path;
static double stopAt;
static atomic_long commits, failures;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The stored time form: "2006-01-02 15:04:05.999999999+00:00", fraction trimmed.
static void stored_now(char* out, size_t size) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char frac[16] = "";
  // 120000000 ns prints as ".120000000" and is trimmed to ".12". A whole second gets no fraction,
  // and a nonzero value always stops the trimming before the dot.
  if (ts.tv_nsec != 0) {
    snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    size_t n = strlen(frac);
    while (frac[n - 1] == '0') frac[--n] = 0;
  }
  snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d%s+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Needs room for 37 bytes: 32 hex digits, 4 dashes and the terminator.
static void new_uuid(char* out) {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != sizeof b) abort();
  // Sets the version 4 and variant bits of a random UUID: 0xFF becomes 0x4F here and 0xBF in b[8].
  b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  int k = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[k++] = '-';
    out[k++] = hex[b[i] >> 4];
    out[k++] = hex[b[i] & 15];
  }
  out[k] = 0;
}

// Resets after each step so the statement can run again; the step's own result is kept first and
// decides what is returned.
static int run(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

static void* worker(void* arg) {
  (void)arg;
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      NULL) != SQLITE_OK) {
    fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    exit(1);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA locking_mode = NORMAL", NULL, NULL, NULL);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", NULL, NULL, NULL);
  sqlite3_stmt *begin, *insert, *commit, *rollback;
  if (sqlite3_prepare_v3(db, "BEGIN", -1, SQLITE_PREPARE_PERSISTENT, &begin, NULL) ||
      sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert, NULL) ||
      sqlite3_prepare_v3(db, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit, NULL) ||
      sqlite3_prepare_v3(db, "ROLLBACK", -1, SQLITE_PREPARE_PERSISTENT, &rollback, NULL)) {
    fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    exit(1);
  }
  char at[64], cid[40];
  // The clock is checked only between transactions, so a pass may end after stopAt, later still if
  // it waits for a lock.
  while (now() < stopAt) {
    stored_now(at, sizeof at);
    new_uuid(cid);
    int rc = run(begin);
    if (rc == SQLITE_OK) {
      // SQLITE_STATIC makes no copy, so at and cid must stay unchanged until the insert has run;
      // the next pass rewrites them only after the reset.
      sqlite3_bind_text(insert, 1, at, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, at, -1, SQLITE_STATIC);
      sqlite3_bind_null(insert, 3);
      sqlite3_bind_text(insert, 4, cid, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 6, cid, -1, SQLITE_STATIC);
      rc = run(insert);
      if (rc == SQLITE_OK) rc = run(commit);
    }
    if (rc == SQLITE_OK) {
      atomic_fetch_add(&commits, 1);
    } else {
      atomic_fetch_add(&failures, 1);
      // A COMMIT that fails as busy leaves the transaction open, and the next BEGIN would then
      // fail. Some errors roll back by themselves, hence the autocommit test.
      if (!sqlite3_get_autocommit(db)) run(rollback);
    }
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_finalize(rollback);
  sqlite3_close(db);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: insert_ref DB THREADS SECONDS\n");
    return 64;
  }
  path = argv[1];
  int threads = atoi(argv[2]);
  double seconds = atof(argv[3]);
  // The upper limit matches the size of t; text that is not a number parses as 0 and is rejected
  // too.
  if (threads < 1 || threads > 256 || seconds <= 0 || seconds > 120) return 64;
  pthread_t t[256];
  double start = now();
  stopAt = start + seconds;
  for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, worker, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
  // Measured after the joins, so the rate divides by the time really taken, overrun included.
  double took = now() - start;
  printf("commits=%ld\nfailures=%ld\nseconds=%.3f\ncommits_per_s=%.1f\n", atomic_load(&commits),
         atomic_load(&failures), took, atomic_load(&commits) / took);
  return 0;
}
