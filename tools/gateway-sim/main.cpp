// dorvane-gateway-sim: see --help.
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "options.h"
#include "server.h"

namespace {

// Keys a gateway refuses to run with, as WAHA does; it makes its own then.
bool weak(const std::string& key) {
    static const std::array<std::string, 6> kWeak = {"", "123", "321", "waha", "admin", std::string(32, '0')};
    for (const auto& w : kWeak)
        if (key == w) return true;
    return key == std::string(32, '1');
}

std::string random_key() {
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 32; ++i) key += "0123456789abcdef"[rd() % 16];
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dorvane::gateway_sim;
    auto parsed = parse_options(argc, argv);
    if (!parsed) {
        if (parsed.error_message() == "help") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "dorvane-gateway-sim: %s\n", parsed.error_message().c_str());
        return 2;
    }
    Options options = std::move(*parsed);

    // Signals are taken by sigwait below, so every thread must block them
    // before any is started.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    bool generated = false;
    bool replaced = false;
    if (weak(options.api_key)) {
        replaced = !options.api_key.empty();
        options.api_key = random_key();
        generated = true;
    }
    const std::string generated_key = generated ? options.api_key : std::string();
    const std::string host = options.host;
    const std::filesystem::path outbox = std::filesystem::absolute(options.outbox);

    Simulator sim(std::move(options));
    auto port = sim.bind();
    if (!port) {
        std::fprintf(stderr, "dorvane-gateway-sim: %s\n", port.error_message().c_str());
        return 1;
    }
    std::fputs(fmt::format("dorvane-gateway-sim listening on http://{}:{}/api/\n", host, *port).c_str(), stdout);
    std::fputs(fmt::format("outbox: {}\n", outbox.string()).c_str(), stdout);
    if (generated) {
        // Printed once, as WAHA prints the key it makes; a key given is never printed.
        if (replaced) std::fputs("The API key given is too weak; using a generated one.\n", stdout);
        std::fputs(fmt::format("Generated API key (send it as X-Api-Key): {}\n", generated_key).c_str(), stdout);
    }
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread serving([&] {
        sim.serve();
        // The server ended by itself: wake the signal wait below.
        if (!done.exchange(true)) kill(getpid(), SIGTERM);
    });
    int sig = 0;
    sigwait(&signals, &sig);
    done = true;
    sim.stop();
    serving.join();
    std::fputs("dorvane-gateway-sim stopped\n", stdout);
    std::fflush(stdout);
    return 0;
}
