/* Loaded into onvif-util (LD_PRELOAD) by test_onvif_util.py: every datagram it sends to an
 * IPv4 address other than 127.0.0.1 (its discovery probe goes to the multicast group) is sent
 * to 127.0.0.1:$PROBE_PORT instead, so that nothing leaves loopback. Without PROBE_PORT such a
 * send fails with ENETUNREACH. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef ssize_t (*sendto_fn)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
               socklen_t to_len) {
  static sendto_fn real;
  if (!real) real = (sendto_fn)dlsym(RTLD_NEXT, "sendto");
  if (to && to->sa_family == AF_INET && to_len >= sizeof(struct sockaddr_in)) {
    struct sockaddr_in dest;
    memcpy(&dest, to, sizeof dest);
    if (dest.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      const char* port = getenv("PROBE_PORT");
      if (!port || atoi(port) <= 0 || atoi(port) > 65535) {
        errno = ENETUNREACH;
        return -1;
      }
      dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      dest.sin_port = htons((unsigned short)atoi(port));
      return real(fd, buf, len, flags, (const struct sockaddr*)&dest, sizeof dest);
    }
  }
  return real(fd, buf, len, flags, to, to_len);
}
