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

// A TCP socket listening on 127.0.0.1 at a port the system picks. A
// receive_buffer other than 0 sets SO_RCVBUF first (the accepted
// connections inherit it).
struct LoopbackListener {
    socket_t socket = invalid_socket;
    int port = 0;
};

inline LoopbackListener listen_on_loopback(int backlog, bool reuse_address = false, int receive_buffer = 0) {
    LoopbackListener out;
    out.socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (reuse_address) {
        int one = 1;
        ::setsockopt(out.socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    }
    if (receive_buffer > 0)
        ::setsockopt(out.socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                     sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(out.socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(out.socket, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(out.socket, reinterpret_cast<sockaddr*>(&addr), &len);
    out.port = ntohs(addr.sin_port);
    return out;
}

}  // namespace dorvane::testing
