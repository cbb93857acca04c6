// Loopback load client for the feed scenarios, in C so that the client's own
// speed does not show in the figures: epoll, non-blocking sockets.
//
// The timed fan-out is read by one thread per core of this process, each
// with an epoll set of its own, polling without sleeping until its feeds
// are in or the round's deadline passes. On loopback the sender's send runs
// the receiver's TCP work and wakes its epoll waiter; a sleeping reader
// puts that wake-up inside the server's send, and one reader for 10,000
// sockets falls behind the senders. The kernel stamps each segment as it
// arrives (SO_TIMESTAMPNS), so the delivery is timed apart from the reading
// too: *_arrival_* figures. LOADCLIENT_READERS=N and LOADCLIENT_SPIN=0
// change the reading, to measure the client itself.
//
//   loadclient feeds PORT N PID
//     opens N idle /noti feeds, pings each once and waits for every pong,
//     reads the server's RSS, registers one controller and times the reply
//     and the arrival of every feed's message.
//   loadclient fanout PORT N CPUS
//     the reference for "feeds": a bare C process on the cores CPUS (a
//     comma-separated list) holds N plain connections, answers one ping on
//     each, and on a request answers it and then sends each connection the
//     same 29-byte text frame, one send per connection, from one thread per
//     core; this client reads and times it exactly as it does "feeds".
//   loadclient announce PORT N F
//     opens F /discover feeds, registers a controller, sends N device
//     announcements at once and times each reply; counts feed messages/bytes.
//
// Every wait has a deadline; prints key=value lines.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int port = 3000;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(1);
}

static void raise_nofile(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

static long status_kib(int pid, const char* key) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long v = -1;
  size_t n = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, n) == 0 && line[n] == ':') {
      v = atol(line + n + 1);
      break;
    }
  }
  fclose(f);
  return v;
}

// Connects (blocking: loopback completes at once) and returns the socket.
static int dial(void) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket: %s", strerror(errno));
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    int e = errno;
    close(fd);
    if (e != EAGAIN && e != ECONNREFUSED && e != EINTR) die("connect: %s", strerror(e));
    usleep(10000);  // listen queue full for a moment
  }
  die("connect: gave up");
  return -1;
}

static void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      usleep(100);
      continue;
    }
    if (w <= 0) die("send: %s", strerror(errno));
    p += w;
    n -= (size_t)w;
  }
}

static void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---- WebSocket feeds -----------------------------------------------------

struct Feed {
  int fd;
  int open;        // handshake answered with 101
  char head[512];  // handshake answer collected
  size_t headLen;
  // frame parser
  unsigned char hdr[14];
  size_t hdrHave, hdrNeed;
  uint64_t left;  // payload bytes of the current frame still to come
  int fin;
  int control;  // the current frame is a control frame (not counted as a message)
  long pongs;
  long messages;
  long long bytes;
  long long msgBytes;  // bytes of the message being read
  char first[64];      // start of the first message
  size_t firstLen;
  double firstAt;     // when the first message was complete
  double stamp;       // the kernel's arrival time of the last bytes read
  double firstStamp;  // ... of the first message's last bytes
};

static void want_stamps(int fd);

static void feed_open(struct Feed* f, const char* path) {
  f->fd = dial();
  want_stamps(f->fd);
  char req[512];
  int n = snprintf(req, sizeof req,
                   "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n",
                   path, port);
  send_all(f->fd, req, (size_t)n);
  set_nonblock(f->fd);
  f->hdrNeed = 2;
}

// Feeds the frame parser; returns the number of messages completed.
static int feed_bytes(struct Feed* f, const unsigned char* p, size_t n, double t) {
  int done = 0;
  while (n > 0) {
    if (f->left == 0 && f->hdrHave < f->hdrNeed) {
      size_t take = f->hdrNeed - f->hdrHave;
      if (take > n) take = n;
      memcpy(f->hdr + f->hdrHave, p, take);
      f->hdrHave += take;
      p += take;
      n -= take;
      if (f->hdrHave < f->hdrNeed) break;
      unsigned len7 = f->hdr[1] & 0x7F;
      size_t want = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      if (f->hdrNeed < want) {
        f->hdrNeed = want;
        continue;
      }
      uint64_t len = len7;
      if (len7 == 126) len = ((uint64_t)f->hdr[2] << 8) | f->hdr[3];
      if (len7 == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | f->hdr[i];
      }
      f->fin = (f->hdr[0] & 0x80) != 0;
      f->control = (f->hdr[0] & 0x08) != 0;
      f->left = len;
      f->hdrHave = 0;
      f->hdrNeed = 2;
      if (len == 0 && f->control) {
        if ((f->hdr[0] & 0x0F) == 0xA) f->pongs++;
        continue;
      }
      if (len == 0 && f->fin) {
        f->messages++;
        if (f->messages == 1) f->firstAt = t, f->firstStamp = f->stamp;
        f->msgBytes = 0;
        done++;
      }
      continue;
    }
    size_t take = f->left < n ? (size_t)f->left : n;
    if (f->control) {
      f->left -= take;
      p += take;
      n -= take;
      if (f->left == 0 && (f->hdr[0] & 0x0F) == 0xA) f->pongs++;
      continue;
    }
    if (f->messages == 0 && f->firstLen < sizeof f->first) {
      size_t c = sizeof f->first - f->firstLen;
      if (c > take) c = take;
      memcpy(f->first + f->firstLen, p, c);
      f->firstLen += c;
    }
    f->left -= take;
    f->bytes += (long long)take;
    f->msgBytes += (long long)take;
    p += take;
    n -= take;
    if (f->left == 0 && f->fin) {
      f->messages++;
      if (f->messages == 1) f->firstAt = t, f->firstStamp = f->stamp;
      f->msgBytes = 0;
      done++;
    }
  }
  return done;
}

static _Thread_local unsigned char scratch[1 << 18];

// The kernel stamps each segment as it arrives (SO_TIMESTAMPNS): on
// loopback that is inside the sender's send, so the stamps time the
// delivery itself, apart from how soon this client gets to read it.
static void want_stamps(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
    die("SO_TIMESTAMPNS: %s", strerror(errno));
}

// recv() that also gives the arrival stamp of the last segment read
// (CLOCK_REALTIME seconds; left as it is when the kernel sends none).
static ssize_t recv_stamped(int fd, void* buf, size_t len, double* stamp) {
  struct iovec iov = {.iov_base = buf, .iov_len = len};
  union {
    char buf[CMSG_SPACE(sizeof(struct timespec))];
    struct cmsghdr align;
  } control;
  struct msghdr m = {.msg_iov = &iov,
                     .msg_iovlen = 1,
                     .msg_control = control.buf,
                     .msg_controllen = sizeof control.buf};
  ssize_t r = recvmsg(fd, &m, 0);
  if (r <= 0) return r;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      struct timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      *stamp = ts.tv_sec + ts.tv_nsec / 1e9;
    }
  }
  return r;
}

// Reads what a feed has; returns messages completed, -1 on close. A read
// that does not fill the buffer has taken everything there was: epoll is
// level-triggered and reports what comes later, so no read is spent to
// learn that the socket is empty.
static int feed_read(struct Feed* f, double t) {
  int done = 0;
  for (;;) {
    ssize_t r = recv_stamped(f->fd, scratch, sizeof scratch, &f->stamp);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return done;
    if (r <= 0) return done > 0 ? done : -1;
    const int drained = (size_t)r < sizeof scratch;
    const unsigned char* p = scratch;
    size_t n = (size_t)r;
    if (!f->open) {
      size_t room = sizeof f->head - 1 - f->headLen;
      size_t c = n < room ? n : room;
      memcpy(f->head + f->headLen, p, c);
      f->headLen += c;
      f->head[f->headLen] = 0;
      char* end = strstr(f->head, "\r\n\r\n");
      if (!end) {
        if (f->headLen >= sizeof f->head - 1) die("handshake answer too long");
        if (drained) return done;
        continue;
      }
      if (strncmp(f->head, "HTTP/1.1 101", 12) != 0) die("handshake refused: %.80s", f->head);
      f->open = 1;
      size_t used = (size_t)(end + 4 - f->head) - (f->headLen - c);
      p += used;
      n -= used;
    }
    done += feed_bytes(f, p, n, t);
    if (drained) return done;
  }
}

// Opens `count` feeds and waits for every handshake; epoll data is the index.
static struct Feed* open_feeds(int ep, int count, const char* path, double deadline) {
  struct Feed* feeds = calloc((size_t)count, sizeof *feeds);
  if (!feeds) die("out of memory");
  for (int i = 0; i < count; ++i) {
    feed_open(&feeds[i], path);
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)i};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, feeds[i].fd, &ev) != 0) die("epoll_ctl: %s", strerror(errno));
  }
  int opened = 0;
  struct epoll_event evs[512];
  while (opened < count) {
    if (now() > deadline) die("handshakes: %d of %d after the deadline", opened, count);
    int n = epoll_wait(ep, evs, 512, 100);
    for (int k = 0; k < n; ++k) {
      struct Feed* f = &feeds[evs[k].data.u64];
      int was = f->open;
      if (feed_read(f, now()) < 0 && !f->open) die("feed closed during the handshake");
      if (!was && f->open) opened++;
    }
  }
  return feeds;
}

// ---- HTTP requests -------------------------------------------------------

struct Call {
  int fd;
  char buf[4096];
  size_t len;
  double sent, done;
  double stamp, doneStamp;  // the kernel's arrival stamps (see recv_stamped)
  int status;
  char body[256];
  int finished;
};

static int call_parse(struct Call* c, int eof) {
  c->buf[c->len] = 0;
  char* end = strstr(c->buf, "\r\n\r\n");
  if (!end) return 0;
  size_t headLen = (size_t)(end + 4 - c->buf);
  long length = -1;
  for (char* p = c->buf; p < end; ++p) {
    if (strncasecmp(p, "\r\nContent-Length:", 17) == 0) {
      length = atol(p + 17);
      break;
    }
  }
  size_t have = c->len - headLen;
  if (length < 0 && !eof) return 0;
  if (length >= 0 && have < (size_t)length) return 0;
  size_t bl = length >= 0 ? (size_t)length : have;
  if (bl >= sizeof c->body) bl = sizeof c->body - 1;
  memcpy(c->body, end + 4, bl);
  c->body[bl] = 0;
  c->status = atoi(c->buf + 9);
  return 1;
}

// Reads what the call has; returns 1 when its answer is complete.
static int call_read(struct Call* c, double t) {
  for (;;) {
    if (c->len >= sizeof c->buf - 1) die("answer too long");
    ssize_t r = recv_stamped(c->fd, c->buf + c->len, sizeof c->buf - 1 - c->len, &c->stamp);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (r < 0) die("recv: %s", strerror(errno));
    if (r == 0) {
      if (!call_parse(c, 1)) die("connection closed before the answer");
      c->done = t;
      c->doneStamp = c->stamp;
      return 1;
    }
    c->len += (size_t)r;
    if (call_parse(c, 0)) {
      c->done = t;
      c->doneStamp = c->stamp;
      return 1;
    }
  }
}

static void call_start(struct Call* c, const char* method, const char* path, const char* body) {
  char req[1024];
  int n = snprintf(req, sizeof req,
                   "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                   "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                   method, path, port, strlen(body), body);
  c->sent = now();
  send_all(c->fd, req, (size_t)n);
}

// ---- Scenarios -----------------------------------------------------------

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

// One empty masked ping per feed.
static const unsigned char ping[6] = {0x89, 0x80, 0x12, 0x34, 0x56, 0x78};

static void time_fanout(int ep, struct Feed* feeds, int count, double deadline, long idle, int pid);

static int run_feeds(int count, int pid) {
  const double deadline = now() + 120;
  const long idle = status_kib(pid, "VmRSS");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct Feed* feeds = open_feeds(ep, count, "/noti", deadline);
  time_fanout(ep, feeds, count, deadline, idle, pid);
  return 0;
}

// One reading thread of the timed phase: the feeds i with i % nreaders ==
// index, in an epoll set of its own, and for reader 0 the registration.
struct Reader {
  pthread_t thread;
  int cpu;  // -1: not pinned
  int ep;
  struct Feed* feeds;
  int count, index, nreaders;
  struct Call* reg;
  int spin;  // epoll_wait with timeout 0 until the round's deadline
  double stop;
  pthread_barrier_t* go;
  int arrived;
  long waits, empty;
};

// Packets sent through loopback so far (this network namespace's).
static long lo_packets(void) {
  FILE* f = fopen("/proc/net/dev", "r");
  long n = -1;
  char line[512];
  while (f && fgets(line, sizeof line, f)) {
    const char* p = strstr(line, "lo:");
    if (!p) continue;
    long v[10];
    if (sscanf(p + 3, "%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4],
               &v[5], &v[6], &v[7], &v[8], &v[9]) == 10)
      n = v[9];
  }
  if (f) fclose(f);
  return n;
}

// CPU time of each thread of `pid` so far, in ns (schedstat's first
// field), by thread id into `tid`/`ns` (at most `room`); returns the count.
static int thread_cpu(int pid, int* tid, long long* ns, int room) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* d = opendir(path);
  int n = 0;
  struct dirent* e;
  while (d && n < room && (e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    char p[320];
    snprintf(p, sizeof p, "/proc/%d/task/%s/schedstat", pid, e->d_name);
    FILE* f = fopen(p, "r");
    if (!f) continue;
    if (fscanf(f, "%lld", &ns[n]) == 1) tid[n++] = atoi(e->d_name);
    fclose(f);
  }
  if (d) closedir(d);
  return n;
}

// What each thread of `pid` has used since `before` (same thread ids),
// printed as the total and the busiest threads' shares in ms.
static void print_cpu_since(int pid, const int* tid0, const long long* ns0, int n0) {
  int tid[256];
  long long ns[256], delta[256];
  int n = thread_cpu(pid, tid, ns, 256), m = 0;
  long long sum = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n0; ++j) {
      if (tid0[j] == tid[i]) {
        delta[m] = ns[i] - ns0[j];
        sum += delta[m++];
        break;
      }
    }
  }
  printf("server_cpu_ms=%.1f\nserver_busiest_threads_ms=", sum / 1e6);
  for (int k = 0; k < 4 && k < m; ++k) {
    int best = k;
    for (int i = k + 1; i < m; ++i)
      if (delta[i] > delta[best]) best = i;
    long long t = delta[k];
    delta[k] = delta[best];
    delta[best] = t;
    printf("%s%.1f", k ? "," : "", delta[k] / 1e6);
  }
  printf("\n");
}

static int reader_count(void) {
  const char* e = getenv("LOADCLIENT_READERS");
  cpu_set_t mine;
  int n = e ? atoi(e) : (sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 1);
  return n < 1 ? 1 : n > 64 ? 64 : n;
}

static void* reader_run(void* arg) {
  struct Reader* r = arg;
  if (r->cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(r->cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  const int mine = (r->count - r->index + r->nreaders - 1) / r->nreaders;
  struct epoll_event evs[512];
  pthread_barrier_wait(r->go);
  while ((r->arrived < mine || (r->reg && !r->reg->finished)) && now() < r->stop) {
    int n = epoll_wait(r->ep, evs, 512, r->spin ? 0 : 100);
    r->waits++;
    if (n <= 0) r->empty++;
    for (int k = 0; k < n; ++k) {
      uint64_t i = evs[k].data.u64;
      if (i == (uint64_t)r->count) {
        if (!r->reg->finished && call_read(r->reg, now())) r->reg->finished = 1;
        if (r->reg->finished) epoll_ctl(r->ep, EPOLL_CTL_DEL, r->reg->fd, NULL);
        continue;
      }
      struct Feed* f = &r->feeds[i];
      long before = f->messages;
      if (feed_read(f, now()) < 0) epoll_ctl(r->ep, EPOLL_CTL_DEL, f->fd, NULL);
      if (before == 0 && f->messages > 0) r->arrived++;
    }
  }
  return NULL;
}

// Pings every feed (each reads its client), waits for the pongs, registers
// a controller and times the reply and every feed's first message.
static void time_fanout(int ep, struct Feed* feeds, int count, double deadline, long idle,
                        int pid) {
  const double pingsSent = now();
  for (int i = 0; i < count; ++i) send_all(feeds[i].fd, (const char*)ping, sizeof ping);
  int ponged = 0;
  struct epoll_event pevs[512];
  while (ponged < count && now() < deadline) {
    int n = epoll_wait(ep, pevs, 512, 100);
    for (int k = 0; k < n; ++k) {
      struct Feed* f = &feeds[pevs[k].data.u64];
      long before = f->pongs;
      if (feed_read(f, now()) < 0) die("a feed closed while pinged");
      if (before == 0 && f->pongs > 0) ponged++;
    }
  }
  const double pongsIn = now();
  usleep(500000);  // let the server settle after the last pong
  const long opened = status_kib(pid, "VmRSS");

  // The feeds move to the readers' own epoll sets.
  const int nreaders = reader_count();
  const int spin = getenv("LOADCLIENT_SPIN") ? atoi(getenv("LOADCLIENT_SPIN")) : 1;
  cpu_set_t mine;
  int cores[64], ncores = 0;
  if (sched_getaffinity(0, sizeof mine, &mine) == 0) {
    for (int c = 0; c < CPU_SETSIZE && ncores < 64; ++c)
      if (CPU_ISSET(c, &mine)) cores[ncores++] = c;
  }
  struct Reader readers[64];
  pthread_barrier_t go;
  pthread_barrier_init(&go, NULL, (unsigned)nreaders + 1);
  const double stop = now() + 30;
  for (int k = 0; k < nreaders; ++k) {
    readers[k] = (struct Reader){.cpu = ncores > 0 ? cores[k % ncores] : -1,
                                 .ep = epoll_create1(EPOLL_CLOEXEC),
                                 .feeds = feeds,
                                 .count = count,
                                 .index = k,
                                 .nreaders = nreaders,
                                 .spin = spin,
                                 .stop = stop,
                                 .go = &go};
    if (readers[k].ep < 0) die("epoll_create1: %s", strerror(errno));
  }
  for (int i = 0; i < count; ++i) {
    epoll_ctl(ep, EPOLL_CTL_DEL, feeds[i].fd, NULL);
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)i};
    if (epoll_ctl(readers[i % nreaders].ep, EPOLL_CTL_ADD, feeds[i].fd, &ev) != 0)
      die("epoll_ctl: %s", strerror(errno));
  }
  struct Call reg = {0};
  reg.fd = dial();
  want_stamps(reg.fd);
  set_nonblock(reg.fd);
  readers[0].reg = &reg;
  struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)count};
  epoll_ctl(readers[0].ep, EPOLL_CTL_ADD, reg.fd, &ev);
  for (int k = 0; k < nreaders; ++k) {
    if (pthread_create(&readers[k].thread, NULL, reader_run, &readers[k]) != 0)
      die("pthread_create failed");
  }
  pthread_barrier_wait(&go);
  const long packetsBefore = lo_packets();
  int tids[256];
  long long cpu0[256];
  const int ntids = thread_cpu(pid, tids, cpu0, 256);
  call_start(&reg, "POST", "/controllers", "{\"cname\":\"bench\"}");
  int arrived = 0;
  long waits = 0, empty = 0;
  for (int k = 0; k < nreaders; ++k) {
    pthread_join(readers[k].thread, NULL);
    arrived += readers[k].arrived;
    waits += readers[k].waits;
    empty += readers[k].empty;
    close(readers[k].ep);
  }
  pthread_barrier_destroy(&go);
  const long packets = lo_packets() - packetsBefore;

  const char* want = "{\"Msg\":\"Added Controller\"}";
  int right = 0, beforeReply = 0;
  double last = 0, first = 1e18, lastStamp = 0, firstStamp = 1e18;
  for (int i = 0; i < count; ++i) {
    if (feeds[i].messages == 0) continue;
    if (feeds[i].firstLen >= strlen(want) && memcmp(feeds[i].first, want, strlen(want)) == 0)
      right++;
    if (feeds[i].firstAt > last) last = feeds[i].firstAt;
    if (feeds[i].firstAt < first) first = feeds[i].firstAt;
    if (feeds[i].firstStamp > lastStamp) lastStamp = feeds[i].firstStamp;
    if (feeds[i].firstStamp < firstStamp) firstStamp = feeds[i].firstStamp;
    if (reg.finished && feeds[i].firstAt < reg.done) beforeReply++;
  }
  printf("feeds=%d\nreaders=%d\nspin=%d\n", count, nreaders, spin);
  printf("pongs=%d\npongs_ms=%.1f\n", ponged, 1000 * (pongsIn - pingsSent));
  printf("rss_idle_kib=%ld\nrss_feeds_kib=%ld\n", idle, opened);
  printf("kib_per_feed=%.2f\n", (double)(opened - idle) / count);
  printf("status=%d\n", reg.finished ? reg.status : 0);
  printf("reply_ms=%.1f\n", reg.finished ? 1000 * (reg.done - reg.sent) : -1.0);
  printf("delivered=%d\nright_text=%d\nbefore_reply=%d\n", arrived, right, beforeReply);
  printf("epoll_waits=%ld\nepoll_waits_empty=%ld\n", waits, empty);
  printf("lo_packets=%ld\n", packets);
  print_cpu_since(pid, tids, cpu0, ntids);
  if (arrived > 0 && reg.finished) {
    printf("first_after_reply_ms=%.1f\n", 1000 * (first - reg.done));
    printf("last_after_reply_ms=%.1f\n", 1000 * (last - reg.done));
    printf("last_after_request_ms=%.1f\n", 1000 * (last - reg.sent));
    if (reg.doneStamp > 0 && lastStamp > 0) {
      printf("first_arrival_after_reply_ms=%.1f\n", 1000 * (firstStamp - reg.doneStamp));
      printf("last_arrival_after_reply_ms=%.1f\n", 1000 * (lastStamp - reg.doneStamp));
    }
  }
  close(reg.fd);
}

// ---- The reference fan-out ---------------------------------------------

struct Sender {
  pthread_t thread;
  int cpu;
  const int* fds;
  int first, stride, count;
  pthread_barrier_t *go, *held;
};

static void* sender_run(void* arg) {
  struct Sender* s = arg;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(s->cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  static const char frame[] = "\x81\x1b{\"Msg\":\"Added Controller\"}\n";
  pthread_barrier_wait(s->go);
  for (int i = s->first; i < s->count; i += s->stride) {
    if (send(s->fds[i], frame, sizeof frame - 1, MSG_NOSIGNAL | MSG_DONTWAIT) !=
        (ssize_t)(sizeof frame - 1))
      die("reference send: %s", strerror(errno));
  }
  // Kept until the client has gone, so that it can read this thread's
  // CPU time.
  pthread_barrier_wait(s->held);
  return NULL;
}

// The sending side, in a process of its own on `cpus`: accepts the feeds
// and the request on `listener`; returns only by exiting.
static void fanout_server(int listener, int count, const char* cpus) {
  int cpu[64], ncpu = 0;
  for (const char* p = cpus; *p && ncpu < 64;) {
    cpu[ncpu++] = atoi(p);
    p = strchr(p, ',');
    if (!p) break;
    ++p;
  }
  if (ncpu == 0) die("fanout: no cores");
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int i = 0; i < ncpu; ++i) CPU_SET(cpu[i], &all);
  if (sched_setaffinity(0, sizeof all, &all) != 0) die("sched_setaffinity: %s", strerror(errno));
  int* fds = calloc((size_t)count, sizeof *fds);
  if (!fds) die("out of memory");
  static const char answer101[] = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    fds[i] = accept(listener, NULL, NULL);
    if (fds[i] < 0) die("accept: %s", strerror(errno));
    int one = 1;
    setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The ping comes only after every handshake is answered: nothing
    // follows the head.
    char head[512];
    size_t have = 0;
    while (have < 4 || memcmp(head + have - 4, "\r\n\r\n", 4) != 0) {
      ssize_t r = recv(fds[i], head + have, sizeof head - have, 0);
      if (r <= 0) die("fanout: handshake");
      have += (size_t)r;
      if (have == sizeof head) die("fanout: handshake too long");
    }
    send_all(fds[i], answer101, sizeof answer101 - 1);
  }
  // Each connection's ping, answered with a pong, as a feed does.
  static const char pong[2] = {(char)0x8A, 0};
  for (int i = 0; i < count; ++i) {
    unsigned char p[sizeof ping];
    size_t have = 0;
    while (have < sizeof p) {
      ssize_t r = recv(fds[i], p + have, sizeof p - have, 0);
      if (r <= 0) die("fanout: ping");
      have += (size_t)r;
    }
    send_all(fds[i], pong, sizeof pong);
  }
  pthread_barrier_t go, held;
  pthread_barrier_init(&go, NULL, (unsigned)ncpu + 1);
  pthread_barrier_init(&held, NULL, (unsigned)ncpu + 1);
  struct Sender senders[64];
  for (int k = 0; k < ncpu; ++k) {
    senders[k] = (struct Sender){.cpu = cpu[k],
                                 .fds = fds,
                                 .first = k,
                                 .stride = ncpu,
                                 .count = count,
                                 .go = &go,
                                 .held = &held};
    if (pthread_create(&senders[k].thread, NULL, sender_run, &senders[k]) != 0)
      die("pthread_create failed");
  }
  int req = accept(listener, NULL, NULL);
  if (req < 0) die("accept: %s", strerror(errno));
  char buf[4096];
  if (recv(req, buf, sizeof buf, 0) <= 0) die("fanout: request");  // one segment on loopback
  static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{}\n";
  send_all(req, reply, sizeof reply - 1);
  pthread_barrier_wait(&go);
  // Holds the connections until the client has read them and gone.
  while (recv(req, buf, sizeof buf, 0) > 0) {
  }
  pthread_barrier_wait(&held);
  for (int k = 0; k < ncpu; ++k) pthread_join(senders[k].thread, NULL);
  _exit(0);
}

static pid_t reference_pid;

static int run_fanout(int count, const char* cpus) {
  const double deadline = now() + 120;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 4096) != 0)
    die("fanout: listen: %s", strerror(errno));
  fflush(stdout);
  reference_pid = fork();
  if (reference_pid < 0) die("fork: %s", strerror(errno));
  if (reference_pid == 0) fanout_server(listener, count, cpus);
  close(listener);
  const long idle = status_kib(reference_pid, "VmRSS");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct Feed* feeds = open_feeds(ep, count, "/noti", deadline);
  time_fanout(ep, feeds, count, deadline, idle, reference_pid);
  for (int i = 0; i < count; ++i) close(feeds[i].fd);
  int status = 0;
  waitpid(reference_pid, &status, 0);
  return 0;
}

static int run_announce(int count, int nfeeds) {
  const double deadline = now() + 120;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct Feed* feeds = open_feeds(ep, nfeeds, "/discover", deadline);

  struct Call reg = {0};
  reg.fd = dial();
  call_start(&reg, "POST", "/controllers", "{\"cname\":\"bench\"}");
  while (!call_read(&reg, now())) {
    if (now() > deadline) die("registration: no answer");
  }
  close(reg.fd);
  char* cidAt = strstr(reg.body, "\"cid\":\"");
  if (reg.status != 200 || !cidAt) die("registration failed: %d %s", reg.status, reg.body);
  char cid[64] = {0};
  sscanf(cidAt + 7, "%63[^\"]", cid);

  struct Call* calls = calloc((size_t)count, sizeof *calls);
  if (!calls) die("out of memory");
  for (int i = 0; i < count; ++i) calls[i].fd = dial();
  for (int i = 0; i < count; ++i) {
    char body[256];
    snprintf(body, sizeof body,
             "{\"cid\":\"%s\",\"dname\":\"dev%d\",\"type\":\"sensor\",\"sname\":\"svc\"}", cid, i);
    call_start(&calls[i], "POST", "/devices", body);
    set_nonblock(calls[i].fd);
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = (uint64_t)(nfeeds + i)};
    epoll_ctl(ep, EPOLL_CTL_ADD, calls[i].fd, &ev);
  }

  int answered = 0;
  double quietSince = 0;
  struct epoll_event evs[512];
  const double stop = now() + 30;
  // Until every announcement is answered and the feeds have been quiet for 1 s.
  while (now() < stop) {
    int n = epoll_wait(ep, evs, 512, 100);
    double t = now();
    int feedTraffic = 0;
    for (int k = 0; k < n; ++k) {
      uint64_t i = evs[k].data.u64;
      if (i < (uint64_t)nfeeds) {
        if (feed_read(&feeds[i], t) < 0) epoll_ctl(ep, EPOLL_CTL_DEL, feeds[i].fd, NULL);
        feedTraffic = 1;
        continue;
      }
      struct Call* c = &calls[i - (uint64_t)nfeeds];
      if (!c->finished && call_read(c, t)) {
        c->finished = 1;
        answered++;
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
        close(c->fd);
      }
    }
    if (feedTraffic || answered < count) quietSince = t;
    if (answered == count && t - quietSince > 1.0) break;
  }
  double* times = malloc(sizeof(double) * (size_t)count);
  int refused = 0, inside = 0, m = 0;
  for (int i = 0; i < count; ++i) {
    if (!calls[i].finished) continue;
    double d = calls[i].done - calls[i].sent;
    times[m++] = d;
    if (calls[i].status == 200 && strcmp(calls[i].body, "This operation is not permitted") == 0)
      refused++;
    if (d >= 3.0 && d <= 3.1) inside++;
  }
  qsort(times, (size_t)m, sizeof *times, cmp_double);
  printf("announcements=%d\nanswered=%d\nnot_permitted=%d\nwithin_window=%d\n", count, m, refused,
         inside);
  if (m > 0) {
    printf("reply_min_s=%.3f\nreply_median_s=%.3f\nreply_p99_s=%.3f\nreply_max_s=%.3f\n", times[0],
           times[m / 2], times[(m * 99) / 100 < m ? (m * 99) / 100 : m - 1], times[m - 1]);
  }
  for (int i = 0; i < nfeeds; ++i) {
    printf("feed%d_messages=%ld\nfeed%d_bytes=%lld\n", i, feeds[i].messages, i, feeds[i].bytes);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr,
            "usage: loadclient feeds PORT N PID | loadclient fanout PORT N CPUS | "
            "loadclient announce PORT N F\n");
    return 64;
  }
  raise_nofile();
  port = atoi(argv[2]);
  int a = atoi(argv[3]), b = atoi(argv[4]);
  if (strcmp(argv[1], "fanout") == 0) return run_fanout(a, argv[4]);
  if (strcmp(argv[1], "feeds") == 0) return run_feeds(a, b);
  if (strcmp(argv[1], "announce") == 0) return run_announce(a, b);
  fprintf(stderr, "unknown scenario %s\n", argv[1]);
  return 64;
}
