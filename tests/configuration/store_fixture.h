#pragma once

// A configuration store over a fresh temporary ALLUSERSPROFILE, with a
// stand-in machine id and the built-in installation settings. Captures the
// store's standard-output lines.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configuration/config.h"
#include "configuration/installation.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::configuration::testing {

using dorvane::testing::EnvGuard;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Runs f and returns the lines it printed (an exception from f passes on).
template <class F>
std::vector<std::string> printed_by(F&& f) {
    ::testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return split_lines(::testing::internal::GetCapturedStdout());
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { write_file(machine_id_file_, "5f0c3e2a9b7d4c1e8a6f2b3c4d5e6f70\n"); }

    std::filesystem::path config_path() const { return dir_.path() / "Dorvane" / "config.json"; }
    std::string where() const { return platform::to_utf8(config_path()); }

    void write_config(const std::string& text) const {
        std::filesystem::create_directories(config_path().parent_path());
        write_file(config_path(), text);
    }
    std::string file_text() const { return read_file(config_path()); }

    // Constructs a store and records the lines the construction printed.
    std::unique_ptr<Config> construct(std::vector<std::string>* lines = nullptr) {
        std::unique_ptr<Config> store;
        auto printed = printed_by([&] { store = std::make_unique<Config>("Dorvane", installation_); });
        if (lines) *lines = std::move(printed);
        return store;
    }

    std::string loaded_line() const { return "Info: Loaded config.json from " + where(); }
    std::string saved_line() const { return "Info: Configuration saved to " + where(); }

    // The installation settings the stores are made with (the built-in ones
    // unless a test says otherwise).
    InstallationSettings installation_;
    TempDir dir_;
    EnvGuard profile_{"ALLUSERSPROFILE", platform::to_utf8(dir_.path())};
    std::filesystem::path machine_id_file_ = dir_.path() / "machine-id";
    EnvGuard machine_id_{"DORVANE_MACHINE_ID_FILE", platform::to_utf8(machine_id_file_)};
};

}  // namespace dorvane::configuration::testing
