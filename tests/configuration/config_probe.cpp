// Helper process for the tests that need a start of their own (what happens
// once per process) or another user (permissions that root would pass).
// Constructs stores like the application does, and prints the store's lines,
// the WARNING and ERROR records, and what was asked for.
// Usage: config_probe [--stores N] [--set section.key=value]... [--print section.key]...
//   The first store takes the --set values (each set saves), then a final
//   save_config prints "save: ok" or "save: error: {reason}"; the other
//   N - 1 stores are only constructed. --print writes "get section.key = value"
//   and the first store's "unreadable=0|1".

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "configuration/config.h"

namespace {

using dorvane::configuration::Config;
using dorvane::configuration::text_or;

class PrintHandler final : public dorvane::log::Handler {
public:
    void deliver(const dorvane::log::Record& record) override {
        if (record.level < dorvane::log::Level::Warning) return;
        std::printf("[%s] %s\n", std::string(dorvane::log::level_name(record.level)).c_str(), record.message.c_str());
        std::fflush(stdout);
    }
};

struct Path {
    std::string section;
    std::string key;
};

Path split(const std::string& dotted) {
    const auto dot = dotted.find('.');
    return {dotted.substr(0, dot), dot == std::string::npos ? "" : dotted.substr(dot + 1)};
}

}  // namespace

int main(int argc, char** argv) {
    dorvane::log::add_handler(std::make_shared<PrintHandler>());
    int stores = 1;
    std::vector<std::pair<Path, std::string>> sets;
    std::vector<Path> prints;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--stores") {
            stores = std::atoi(value.c_str());
        } else if (option == "--set") {
            const auto eq = value.find('=');
            if (eq == std::string::npos) return 64;
            sets.emplace_back(split(value.substr(0, eq)), value.substr(eq + 1));
        } else if (option == "--print") {
            prints.push_back(split(value));
        } else {
            return 64;
        }
    }
    try {
        Config first;
        for (const auto& [path, value] : sets) first.set({path.section, path.key}, value);
        if (!sets.empty()) {
            const dorvane::Status saved = first.save_config();
            if (saved) {
                std::printf("save: ok\n");
            } else {
                std::printf("save: error: %s\n", saved.error_message().c_str());
            }
        }
        for (const Path& path : prints)
            std::printf("get %s.%s = %s\n", path.section.c_str(), path.key.c_str(),
                        text_or(first.get({path.section, path.key}), "(not text)").c_str());
        if (!prints.empty()) std::printf("unreadable=%d\n", first.api_key_unreadable() ? 1 : 0);
        for (int i = 1; i < stores; ++i) Config again;
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
