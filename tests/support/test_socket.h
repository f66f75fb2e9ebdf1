#pragma once

// The few BSD socket calls the tests' hand-made servers use, the same on
// Linux and Windows (Winsock, started once per process).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace dorvane::testing {

#ifdef _WIN32
using socket_t = SOCKET;
inline constexpr socket_t invalid_socket = INVALID_SOCKET;
inline constexpr int send_no_signal = 0;  // Winsock raises no SIGPIPE
inline int close_socket(socket_t s) { return ::closesocket(s); }
inline int poll_socket(socket_t s, short events, int timeout_ms) {
    WSAPOLLFD p{s, events, 0};
    return ::WSAPoll(&p, 1, timeout_ms);
}
inline const bool winsock_started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using socket_t = int;
inline constexpr socket_t invalid_socket = -1;
inline constexpr int send_no_signal = MSG_NOSIGNAL;
inline int close_socket(socket_t s) { return ::close(s); }
inline int poll_socket(socket_t s, short events, int timeout_ms) {
    pollfd p{s, events, 0};
    return ::poll(&p, 1, timeout_ms);
}
#endif

}  // namespace dorvane::testing
