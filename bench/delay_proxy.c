/* A TCP proxy that delays every chunk by a fixed time in each direction, to
 * measure clients at a real network's round-trip time where the kernel has
 * no netem.
 *
 *     delay_proxy LISTEN_ADDRESS:PORT TARGET_ADDRESS:PORT DELAY_MS
 *
 * Listens at the first IPv4 address and port and, for each client, connects
 * to the second. Whatever one side sends is
 * handed to the other DELAY_MS after it arrived, so a request and its answer
 * take 2 x DELAY_MS more than without the proxy. Each chunk is held for its
 * own DELAY_MS from its own arrival: the delays overlap, so a long transfer
 * is slowed by DELAY_MS once, not once per chunk. A closed side is passed on
 * (as a half close) after the same delay. Prints "listening on ADDRESS:PORT"
 * once ready, and runs until killed. DELAY_MS may have a fraction.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kReadSize = 64 * 1024, kMaxPairs = 64 };
/* Bytes held in one direction before the proxy stops reading that side. */
static const size_t kMaxHeld = 256u * 1024 * 1024;

struct Chunk {
  struct Chunk* next;
  uint64_t due_us; /* when it may go out */
  size_t length;   /* 0: the sender closed its side */
  size_t sent;
  char data[];
};

/* One direction of a connection: bytes read from `from`, held, written to `to`. */
struct Flow {
  int from, to;
  struct Chunk *head, *tail;
  size_t held;
  int read_done;  /* `from` has closed; nothing more is read */
  int write_done; /* the close was passed on to `to` */
  int failed;     /* a read or write failed: the whole connection ends */
};

struct Pair {
  int used;
  struct Flow flow[2]; /* client to server, server to client */
};

static uint64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static void set_socket(int fd) {
  int one = 1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static void push(struct Flow* flow, const char* data, size_t length, uint64_t due) {
  struct Chunk* chunk = malloc(sizeof *chunk + length);
  if (chunk == NULL) {
    perror("delay_proxy: malloc");
    exit(1);
  }
  chunk->next = NULL;
  chunk->due_us = due;
  chunk->length = length;
  chunk->sent = 0;
  if (length > 0) memcpy(chunk->data, data, length); /* a close carries no bytes */
  if (flow->tail != NULL) flow->tail->next = chunk;
  else flow->head = chunk;
  flow->tail = chunk;
  flow->held += length;
}

static void pop(struct Flow* flow) {
  struct Chunk* chunk = flow->head;
  flow->head = chunk->next;
  if (flow->head == NULL) flow->tail = NULL;
  flow->held -= chunk->length;
  free(chunk);
}

static void close_pair(struct Pair* pair) {
  for (int i = 0; i < 2; ++i) {
    while (pair->flow[i].head != NULL) pop(&pair->flow[i]);
  }
  close(pair->flow[0].from);
  close(pair->flow[0].to);
  pair->used = 0;
}

/* Reads what `from` has; false when the connection failed. */
static int take(struct Flow* flow, uint64_t delay_us) {
  static char buffer[kReadSize];
  ssize_t got = recv(flow->from, buffer, sizeof buffer, 0);
  if (got > 0) {
    push(flow, buffer, (size_t)got, now_us() + delay_us);
    return 1;
  }
  if (got == 0) {
    flow->read_done = 1;
    push(flow, NULL, 0, now_us() + delay_us);
    return 1;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

/* Writes what is due to `to`; false when the connection failed. */
static int give(struct Flow* flow, uint64_t now) {
  while (flow->head != NULL && flow->head->due_us <= now) {
    struct Chunk* chunk = flow->head;
    if (chunk->length == 0) {
      shutdown(flow->to, SHUT_WR);
      flow->write_done = 1;
      pop(flow);
      continue;
    }
    ssize_t put = send(flow->to, chunk->data + chunk->sent, chunk->length - chunk->sent,
                       MSG_NOSIGNAL);
    if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    chunk->sent += (size_t)put;
    if (chunk->sent < chunk->length) return 1;
    pop(flow);
  }
  return 1;
}

/* "a.b.c.d:port" into an address; false when it is not of that form. */
static int parse_endpoint(const char* text, struct sockaddr_in* address) {
  char host[64];
  const char* colon = strrchr(text, ':');
  if (colon == NULL || (size_t)(colon - text) >= sizeof host) return 0;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  const int port = atoi(colon + 1);
  memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = htons((uint16_t)port);
  return port > 0 && port < 65536 && inet_pton(AF_INET, host, &address->sin_addr) == 1;
}

static int open_target(const struct sockaddr_in* target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr*)target, sizeof *target) != 0) {
    close(fd);
    return -1;
  }
  set_socket(fd);
  return fd;
}

int main(int argc, char** argv) {
  struct sockaddr_in address, target;
  if (argc != 4 || !parse_endpoint(argv[1], &address) || !parse_endpoint(argv[2], &target)) {
    fprintf(stderr, "usage: delay_proxy LISTEN_ADDRESS:PORT TARGET_ADDRESS:PORT DELAY_MS\n");
    return 2;
  }
  const uint64_t delay_us = (uint64_t)(atof(argv[3]) * 1000.0);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    perror("delay_proxy: listen");
    return 1;
  }
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  printf("listening on %s\n", argv[1]);
  fflush(stdout);

  static struct Pair pairs[kMaxPairs];
  for (;;) {
    struct pollfd fds[1 + 4 * kMaxPairs];
    struct Flow* owners[1 + 4 * kMaxPairs];
    int count = 0;
    fds[count].fd = listener;
    fds[count].events = POLLIN;
    owners[count++] = NULL;
    uint64_t now = now_us();
    int64_t wait_us = -1;
    for (int p = 0; p < kMaxPairs; ++p) {
      if (!pairs[p].used) continue;
      for (int i = 0; i < 2; ++i) {
        struct Flow* flow = &pairs[p].flow[i];
        if (!flow->read_done && flow->held < kMaxHeld) {
          fds[count].fd = flow->from;
          fds[count].events = POLLIN;
          owners[count++] = flow;
        }
        if (flow->head != NULL) {
          if (flow->head->due_us <= now) {
            fds[count].fd = flow->to;
            fds[count].events = POLLOUT;
            owners[count++] = flow;
          } else {
            const int64_t until = (int64_t)(flow->head->due_us - now);
            if (wait_us < 0 || until < wait_us) wait_us = until;
          }
        }
      }
    }
    /* To the microsecond: a poll in whole milliseconds would add up to one
     * to every delay. */
    struct timespec timeout = {(time_t)(wait_us / 1000000), (long)(wait_us % 1000000) * 1000};
    if (ppoll(fds, (nfds_t)count, wait_us < 0 ? NULL : &timeout, NULL) < 0 && errno != EINTR) {
      perror("delay_proxy: poll");
      return 1;
    }

    if (fds[0].revents & POLLIN) {
      int client = accept(listener, NULL, NULL);
      if (client >= 0) {
        int server = open_target(&target);
        struct Pair* pair = NULL;
        for (int p = 0; p < kMaxPairs && pair == NULL; ++p) {
          if (!pairs[p].used) pair = &pairs[p];
        }
        if (server < 0 || pair == NULL) {
          close(client);
          if (server >= 0) close(server);
        } else {
          set_socket(client);
          memset(pair, 0, sizeof *pair);
          pair->used = 1;
          pair->flow[0].from = client;
          pair->flow[0].to = server;
          pair->flow[1].from = server;
          pair->flow[1].to = client;
        }
      }
    }
    for (int k = 1; k < count; ++k) {
      struct Flow* flow = owners[k];
      if (fds[k].revents == 0) continue;
      int ok = fds[k].events == POLLIN ? take(flow, delay_us) : give(flow, now_us());
      if (!ok) flow->failed = 1;
    }
    /* Writes that became due while polling go out now. */
    now = now_us();
    for (int p = 0; p < kMaxPairs; ++p) {
      if (!pairs[p].used) continue;
      int finished = 1;
      for (int i = 0; i < 2; ++i) {
        struct Flow* flow = &pairs[p].flow[i];
        if (!flow->failed && !give(flow, now)) flow->failed = 1;
        if (!flow->write_done) finished = 0;
      }
      if (finished || pairs[p].flow[0].failed || pairs[p].flow[1].failed) close_pair(&pairs[p]);
    }
  }
}
