// The upload upstream of the benchmark: an HTTP/1.1 server on loopback that
// reads each request body to its end (Content-Length or chunked), drops it,
// and only then answers 200 with the number of body bytes it received, so a
// proxy cannot finish early and the count proves what arrived. One thread per
// connection; keep-alive. Usage: sink PORT
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUF (256 * 1024)

struct Conn {
  int fd;
  char* buf;
  size_t start, end;  // unread bytes are buf[start, end)
};

static int fill(struct Conn* c) {
  if (c->start == c->end) c->start = c->end = 0;
  if (c->end == BUF) {
    memmove(c->buf, c->buf + c->start, c->end - c->start);
    c->end -= c->start;
    c->start = 0;
    if (c->end == BUF) return -1;  // a line longer than the buffer
  }
  ssize_t n = recv(c->fd, c->buf + c->end, BUF - c->end, 0);
  if (n <= 0) return -1;
  c->end += (size_t)n;
  return 0;
}

// A line ending in CRLF, without it; NULL when the peer left.
static char* line(struct Conn* c) {
  for (;;) {
    char* p = memmem(c->buf + c->start, c->end - c->start, "\r\n", 2);
    if (p) {
      *p = 0;
      char* l = c->buf + c->start;
      c->start = (size_t)(p + 2 - c->buf);
      return l;
    }
    if (fill(c) < 0) return NULL;
  }
}

// Drops n body bytes; returns -1 when the peer left.
static int skip(struct Conn* c, uint64_t n) {
  while (n > 0) {
    if (c->start == c->end && fill(c) < 0) return -1;
    size_t have = c->end - c->start;
    size_t take = have < n ? have : (size_t)n;
    c->start += take;
    n -= take;
  }
  return 0;
}

static void* serve(void* arg) {
  struct Conn c = {.fd = (int)(intptr_t)arg, .buf = malloc(BUF)};
  for (;;) {
    char* l = line(&c);
    if (!l || !*l) break;
    int chunked = 0;
    uint64_t length = 0;
    while ((l = line(&c)) && *l) {
      if (strncasecmp(l, "Content-Length:", 15) == 0) length = strtoull(l + 15, NULL, 10);
      if (strncasecmp(l, "Transfer-Encoding:", 18) == 0 && strcasestr(l, "chunked")) chunked = 1;
    }
    if (!l) break;
    uint64_t total = 0;
    if (chunked) {
      for (;;) {
        char* size = line(&c);
        if (!size) goto out;
        uint64_t n = strtoull(size, NULL, 16);
        if (n == 0) {
          while ((l = line(&c)) && *l) {  // trailer
          }
          if (!l) goto out;
          break;
        }
        if (skip(&c, n) < 0 || !line(&c)) goto out;
        total += n;
      }
    } else {
      if (skip(&c, length) < 0) goto out;
      total = length;
    }
    char body[32], head[128];
    int bl = snprintf(body, sizeof body, "%llu\n", (unsigned long long)total);
    int hl = snprintf(head, sizeof head,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s",
                      bl, body);
    if (send(c.fd, head, (size_t)hl, MSG_NOSIGNAL) != hl) break;
  }
out:
  close(c.fd);
  free(c.buf);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sink PORT\n");
    return 64;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 128) != 0) {
    perror("sink: listen");
    return 1;
  }
  for (;;) {
    int fd = accept(ls, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR) continue;
      perror("sink: accept");
      return 1;
    }
    pthread_t t;
    pthread_create(&t, NULL, serve, (void*)(intptr_t)fd);
    pthread_detach(t);
  }
}
