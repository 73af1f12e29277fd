/* The yardstick of the relay benchmark: the least a program can do to move the same traffic
 * over TLS, with none of the relay's checks.
 *
 *   tls_pump to-host HOST PORT      frames from the receiver to stdout lines
 *   tls_pump to-receiver HOST PORT  stdin lines to frames for the receiver
 *
 * Blocking socket, default OpenSSL client without verification. To the host: TLS reads into a
 * buffer, and one write(2) per frame of the line {"event":"message","namespace":...,"payload":...}
 * with the payload copied as it came (no validation, no compaction, no escaping). To the
 * receiver: each stdin line becomes the payload of one STRING CastMessage frame from sender-0 to
 * receiver-0, sent with one SSL_write. No authentication exchange: the peer is only accepted. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

static void die(const char* what) {
  fprintf(stderr, "tls_pump: %s\n", what);
  exit(1);
}

static SSL* dialTls(const char* host, const char* port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)atoi(port));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) die("address");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("handshake");
  return ssl;
}

static size_t putVarint(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  p[n++] = (uint8_t)v;
  return n;
}

static int getVarint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; *p < end && shift < 64; shift += 7) {
    uint8_t b = *(*p)++;
    *v |= (uint64_t)(b & 0x7f) << shift;
    if (!(b & 0x80)) return 1;
  }
  return 0;
}

static void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

static void toHost(SSL* ssl) {
  size_t cap = 1 << 16, have = 0, at = 0;
  uint8_t* buf = malloc(cap);
  uint8_t* line = malloc(cap + 64);
  for (;;) {
    /* A whole frame in the buffer: one line, one write(2). */
    while (have - at >= 4) {
      const uint8_t* f = buf + at;
      size_t len = (size_t)f[0] << 24 | (size_t)f[1] << 16 | (size_t)f[2] << 8 | f[3];
      if (have - at < 4 + len) break;
      const uint8_t *p = f + 4, *end = f + 4 + len, *ns = NULL, *payload = NULL;
      uint64_t nsLen = 0, payloadLen = 0;
      while (p < end) {
        uint64_t tag, v;
        if (!getVarint(&p, end, &tag)) die("frame");
        if ((tag & 7) == 0) {
          if (!getVarint(&p, end, &v)) die("frame");
        } else if ((tag & 7) == 2) {
          if (!getVarint(&p, end, &v) || v > (uint64_t)(end - p)) die("frame");
          if (tag >> 3 == 4) ns = p, nsLen = v;
          if (tag >> 3 == 6) payload = p, payloadLen = v;
          p += v;
        } else {
          die("frame");
        }
      }
      at += 4 + len;
      if (payload == NULL) continue;
      size_t n = 0;
      static const char head[] = "{\"event\":\"message\",\"namespace\":\"";
      memcpy(line + n, head, sizeof head - 1), n += sizeof head - 1;
      memcpy(line + n, ns, nsLen), n += nsLen;
      memcpy(line + n, "\",\"payload\":", 12), n += 12;
      memcpy(line + n, payload, payloadLen), n += payloadLen;
      memcpy(line + n, "}\n", 2), n += 2;
      writeAll(1, line, n);
    }
    memmove(buf, buf + at, have - at);
    have -= at;
    at = 0;
    if (have == cap) {
      cap *= 2;
      buf = realloc(buf, cap);
      line = realloc(line, cap + 64);
    }
    size_t got = 0;
    if (SSL_read_ex(ssl, buf + have, cap - have, &got) != 1) break;
    have += got;
  }
}

static void toReceiver(SSL* ssl) {
  static const uint8_t fixed[] = {
      0x08, 0x00,                                                  /* protocol_version */
      0x12, 8, 's', 'e', 'n', 'd', 'e', 'r', '-', '0',             /* source_id */
      0x1a, 10, 'r', 'e', 'c', 'e', 'i', 'v', 'e', 'r', '-', '0',  /* destination_id */
      0x22, 16, 'u', 'r', 'n', ':', 'x', '-', 'c', 'a', 's', 't', ':', 'b', 'e', 'n', 'c', 'h',
      0x28, 0x00, /* payload_type STRING */
  };
  size_t cap = 1 << 16, have = 0, at = 0;
  char* in = malloc(cap);
  uint8_t* frame = malloc(cap + 64);
  int eof = 0;
  while (!eof || at < have) {
    char* lf = memchr(in + at, '\n', have - at);
    if (lf == NULL && !eof) {
      memmove(in, in + at, have - at);
      have -= at;
      at = 0;
      if (have == cap) {
        cap *= 2;
        in = realloc(in, cap);
        frame = realloc(frame, cap + 64);
      }
      ssize_t n = read(0, in + have, cap - have);
      if (n < 0) die("read");
      if (n == 0) eof = 1;
      have += (size_t)n;
      continue;
    }
    size_t lineLen = lf ? (size_t)(lf - (in + at)) : have - at;
    size_t n = 4;
    memcpy(frame + n, fixed, sizeof fixed), n += sizeof fixed;
    frame[n++] = 0x32;
    n += putVarint(frame + n, lineLen);
    memcpy(frame + n, in + at, lineLen), n += lineLen;
    size_t body = n - 4;
    frame[0] = (uint8_t)(body >> 24), frame[1] = (uint8_t)(body >> 16);
    frame[2] = (uint8_t)(body >> 8), frame[3] = (uint8_t)body;
    size_t put = 0;
    if (SSL_write_ex(ssl, frame, n, &put) != 1) die("SSL_write");
    at += lineLen + (lf ? 1 : 0);
  }
  SSL_shutdown(ssl);
}

int main(int argc, char** argv) {
  if (argc != 4) die("usage: tls_pump to-host|to-receiver HOST PORT");
  SSL* ssl = dialTls(argv[2], argv[3]);
  if (strcmp(argv[1], "to-host") == 0) {
    toHost(ssl);
  } else if (strcmp(argv[1], "to-receiver") == 0) {
    toReceiver(ssl);
  } else {
    die("mode");
  }
  return 0;
}
