// What the relay's TLS costs in a fresh process, in the order the relay meets it, with the
// relay's client settings against a TLS 1.3 server in a child process over a socket pair (an
// RSA-2048 certificate like a Cast receiver's; the server is ready before the clock starts, so
// the client's OpenSSL starts cold, as in the relay):
//   init       OPENSSL_init_ssl without a configuration file
//   ctx        the first SSL_CTX_new: OpenSSL 3 fetches its algorithms from the providers here
//   hello      SSL_new and the first flight (key share, ClientHello)
//   server     from the ClientHello to the server's answer (its key share, certificate,
//              RSA signature, Finished)
//   client     the client's processing of that flight until the handshake is complete
//              (decoding the certificate's key, verifying the signature, deriving keys)
//   ctx_again  a second SSL_CTX_new, once the algorithms are cached
// Prints microseconds in that order, one line.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

SSL_CTX* clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

SSL_CTX* serverContext() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 48 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("receiver"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

void waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 10000);
}

void serve(int fd) {
  SSL_CTX* ctx = serverContext();
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  char ready = 'r';
  if (write(fd, &ready, 1) != 1) _exit(1);
  _exit(SSL_accept(ssl) == 1 ? 0 : 1);
}

}  // namespace

int main() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    serve(fds[1]);
  }
  close(fds[1]);
  const int fd = fds[0];
  char ready;
  if (read(fd, &ready, 1) != 1) return 1;
  fcntl(fd, F_SETFL, O_NONBLOCK);

  auto t0 = Clock::now();
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  auto t1 = Clock::now();
  SSL_CTX* ctx = clientContext();
  auto t2 = Clock::now();
  SSL* client = SSL_new(ctx);
  SSL_set_fd(client, fd);
  // Non-blocking, as in the relay: the first call writes the ClientHello and wants to read.
  // Under load the server's whole flight can be there already, and the first call completes
  // the handshake: then the waits below take no time.
  int r = SSL_connect(client);
  if (r != 1 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) return 1;
  auto t3 = Clock::now();
  if (r != 1) waitReadable(fd);
  auto t4 = Clock::now();
  while (r != 1 && (r = SSL_do_handshake(client)) != 1) {
    if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) return 1;
    waitReadable(fd);
  }
  auto t5 = Clock::now();
  SSL_CTX* again = clientContext();
  auto t6 = Clock::now();

  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f\n", us(t0, t1), us(t1, t2), us(t2, t3), us(t3, t4),
              us(t4, t5), us(t5, t6));
  SSL_free(client);
  SSL_CTX_free(ctx);
  SSL_CTX_free(again);
  int status;
  waitpid(pid, &status, 0);
}
