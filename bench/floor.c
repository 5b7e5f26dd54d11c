/*
 * The floor: exactly the system calls one collection cycle needs, and nothing
 * else, looped many times. What the agent costs per cycle is measured against
 * this.
 *
 *   floor URL CYCLES PACE_MS [MOUNT...]   (built twice: floor, and floor-curl
 *                                         with -DFLOOR_CURL and -lcurl)
 *
 * Each cycle reads the first line of stat twice, 100 ms apart, meminfo and
 * net/dev once, calls statfs once per mount point, POSTs a small payload with
 * Content-Length over one kept-alive HTTP/1.1 connection, reading the
 * answer's head, and writes one line to standard error, as the agent's
 * success line. floor-curl makes the POST through one reused libcurl easy
 * handle instead. PACE_MS > 0 starts a cycle every PACE_MS on a fixed phase,
 * as the agent's ticker does, so that caches go cold between cycles as they
 * do in real use. The wait of the CPU sample costs no CPU itself, but the
 * process wakes up from it with cold caches, as the agent does.
 *
 * Prints the CPU time per cycle in microseconds (time on a processor, from
 * /proc/self/schedstat), VmRSS and RssAnon, and from smaps_rollup the
 * proportional set size and the private memory (Private_Clean +
 * Private_Dirty).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#ifdef FLOOR_CURL
#include <curl/curl.h>
#endif
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

/* The agent's record; its ts (the 10 digits after "ts":) is set to the
 * present at start, as the receiver refuses records far from its clock. */
static char payload_text[] =
    "{\"node\":\"web-01\",\"ts\":1700000000,\"cpu\":12.5,\"ram\":41.25,\"disk\":63.25,"
    "\"net_rx_total\":123456789,\"net_tx_total\":987654321}";
static const char kToken[] = "0123456789abcdef0123";

static void read_file(const char *path, int first_line_only) {
  char buf[16384];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (first_line_only) {
    ssize_t n = read(fd, buf, 512);
    (void)n;
  } else {
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
}

#ifndef FLOOR_CURL
static int connect_to(const char *host, const char *port) {
  struct addrinfo hints = {.ai_socktype = SOCK_STREAM}, *res;
  if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

/* One POST on the kept-alive socket; reads until the end of the head (and
 * the short body the receiver sends, by Content-Length). */
static int raw_post(int *fd, const char *host, const char *port, const char *path) {
  if (*fd < 0) *fd = connect_to(host, port);
  if (*fd < 0) return -1;
  char req[1024];
  int n = snprintf(req, sizeof req,
                   "POST %s HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: floor\r\n"
                   "Content-Type: application/json\r\nAuthorization: Bearer %s\r\n"
                   "Content-Length: %zu\r\n\r\n%s",
                   path, host, port, kToken, sizeof payload_text - 1, payload_text);
  if (write(*fd, req, (size_t)n) != n) {
    close(*fd);
    *fd = -1;
    return -1;
  }
  char head[4096];
  size_t got = 0;
  for (;;) {
    ssize_t r = read(*fd, head + got, sizeof head - 1 - got);
    if (r <= 0) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
      return -1;
    }
    got += (size_t)r;
    head[got] = 0;
    char *end = strstr(head, "\r\n\r\n");
    if (end != NULL) {
      const char *cl = strcasestr(head, "content-length:");
      size_t body = cl != NULL ? strtoul(cl + 15, NULL, 10) : 0;
      size_t have = got - (size_t)(end + 4 - head);
      while (have < body) {
        r = read(*fd, head, sizeof head);
        if (r <= 0) return -1;
        have += (size_t)r;
      }
      return strncmp(head + 9, "200", 3) == 0 || strncmp(head, "HTTP/1.1 200", 12) == 0 ? 0 : -1;
    }
    if (got >= sizeof head - 1) return -1;
  }
}

#endif

#ifdef FLOOR_CURL
static size_t discard(char *p, size_t s, size_t n, void *u) {
  (void)p;
  (void)u;
  return s * n;
}
#endif

/* Time this process has spent on a processor, in microseconds. */
static double cpu_us(void) {
  FILE *f = fopen("/proc/self/schedstat", "r");
  unsigned long long ns = 0;
  if (f != NULL) {
    if (fscanf(f, "%llu", &ns) != 1) ns = 0;
    fclose(f);
  }
  return (double)ns / 1e3;
}

/* The sum of the named fields (each "Name:") of a file of /proc/self that
 * lists "Name: N kB" lines; -1 when none is there. */
static long proc_kb(const char *file, const char *field, const char *field2) {
  FILE *f = fopen(file, "r");
  char line[256];
  long kb = -1;
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    const char *names[] = {field, field2};
    for (int i = 0; i < 2; i++) {
      size_t len = names[i] != NULL ? strlen(names[i]) : 0;
      if (len > 0 && strncmp(line, names[i], len) == 0) {
        kb = (kb < 0 ? 0 : kb) + strtol(line + len, NULL, 10);
      }
    }
  }
  if (f != NULL) fclose(f);
  return kb;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: floor http://HOST:PORT/PATH CYCLES PACE_MS [MOUNT...]\n");
    return 2;
  }
  const char *url = argv[1];
  long cycles = strtol(argv[2], NULL, 10);
  char ts[16];
  snprintf(ts, sizeof ts, "%010lld", (long long)time(NULL));
  memcpy(strstr(payload_text, "\"ts\":") + 5, ts, 10);
  long pace_ms = strtol(argv[3], NULL, 10);
  char host[256] = "127.0.0.1", port[16] = "80", path[512] = "/";
  sscanf(url, "http://%255[^:/]:%15[0-9]%511s", host, port, path);

#ifdef FLOOR_CURL
  const char *name = "floor-curl";
  CURL *curl = NULL;
  struct curl_slist *headers = NULL;
  {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl = curl_easy_init();
    headers = curl_slist_append(headers, "Content-Type: application/json");
    char auth[128];
    snprintf(auth, sizeof auth, "Authorization: Bearer %s", kToken);
    headers = curl_slist_append(headers, auth);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload_text);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)(sizeof payload_text - 1));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  }
#else
  const char *name = "floor";
#endif

#ifndef FLOOR_CURL
  int fd = -1;
#endif
  long failures = 0;
  double start = cpu_us();
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < cycles; i++) {
    read_file("/proc/stat", 1);
    struct timespec sample = {0, 100 * 1000000L};
    nanosleep(&sample, NULL);
    read_file("/proc/stat", 1);
    read_file("/proc/meminfo", 0);
    read_file("/proc/net/dev", 0);
    struct statfs st;
    if (argc == 4) statfs("/", &st);
    for (int m = 4; m < argc; m++) statfs(argv[m], &st);
#ifdef FLOOR_CURL
    long code = 0;
    if (curl_easy_perform(curl) != CURLE_OK) failures++;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) failures++;
#else
    /* A server may close a kept-alive connection between requests: one retry
     * on a fresh connection, as any client does. */
    if (raw_post(&fd, host, port, path) != 0 && raw_post(&fd, host, port, path) != 0) failures++;
#endif
    static const char kLine[] = "2026/01/01 00:00:00 level=info event=agent_send_ok attempt=1 node=web-01\n";
    if (write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0) failures++;
    if (pace_ms > 0) {
      next.tv_sec += pace_ms / 1000;
      next.tv_nsec += (pace_ms % 1000) * 1000000L;
      if (next.tv_nsec >= 1000000000L) {
        next.tv_sec++;
        next.tv_nsec -= 1000000000L;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
  }
  double used = cpu_us() - start;
  printf("%s cycles=%ld failures=%ld cpu_us_per_cycle=%.1f vmrss_kb=%ld rssanon_kb=%ld pss_kb=%ld "
         "uss_kb=%ld\n",
         name, cycles, failures, used / (double)cycles, proc_kb("/proc/self/status", "VmRSS:", NULL),
         proc_kb("/proc/self/status", "RssAnon:", NULL),
         proc_kb("/proc/self/smaps_rollup", "Pss:", NULL),
         proc_kb("/proc/self/smaps_rollup", "Private_Clean:", "Private_Dirty:"));
#ifdef FLOOR_CURL
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
#endif
  return failures == 0 ? 0 : 1;
}
