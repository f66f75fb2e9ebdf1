#pragma once

// The gateway simulator (tools/gateway-sim) as a process of the test (POSIX):
// started on a free port of 127.0.0.1, its address read from the line it
// prints once it listens. The object owns the process; it is ended (SIGTERM,
// then SIGKILL) when the object goes. The test target names the program in
// GATEWAY_SIM_EXE (or the caller does).

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "program.h"
#include "test_support.h"

namespace dorvane::testing {

class GatewaySim {
public:
    GatewaySim(GatewaySim&&) = default;
    GatewaySim& operator=(GatewaySim&&) = default;
    ~GatewaySim() { stop(); }

    // "http://127.0.0.1:<port>/api/"; empty when it did not start or did not
    // say where it listens in time.
    const std::string& base_url() const { return base_url_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>", for an httplib::Client.
    std::string origin() const { return base_url_.substr(0, base_url_.rfind("/api/")); }
    // What it printed so far (standard output and error together).
    std::string output() const { return program_ ? program_->output() : std::string(); }
    Program& program() { return *program_; }

    // SIGTERM, then SIGKILL once grace has passed; the exit status (-1 after
    // a signal or when it did not end). Once is enough.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(20)) {
        if (program_ && !exit_code_) exit_code_ = program_->terminate(grace).value_or(-1);
        return exit_code_.value_or(-1);
    }

private:
    friend GatewaySim start_gateway_sim(const std::vector<std::string>&, std::chrono::milliseconds, const std::string&);
    GatewaySim() = default;

    std::unique_ptr<Program> program_;
    std::string base_url_;
    int port_ = 0;
    std::optional<int> exit_code_;
};

// Starts the simulator with args (after "--host 127.0.0.1 --port 0") and
// waits up to deadline for the address it listens on.
inline GatewaySim start_gateway_sim(const std::vector<std::string>& args,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(20),
                                    const std::string& program = GATEWAY_SIM_EXE) {
    std::vector<std::string> all{"--host", "127.0.0.1", "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    GatewaySim sim;
    sim.program_ = std::make_unique<Program>(program, all);
    if (!sim.program_->started()) return sim;
    static const std::regex kListening(R"(listening on (http://127\.0\.0\.1:(\d+)/api/)\n)");
    wait_until(
        [&] {
            std::smatch m;
            const std::string out = sim.program_->output();
            if (!std::regex_search(out, m, kListening)) return false;
            sim.base_url_ = m[1];
            sim.port_ = std::stoi(m[2]);
            return true;
        },
        deadline);
    return sim;
}

}  // namespace dorvane::testing
