// Helper process for the two-process test: constructs configuration stores
// in a loop (each one a load and a save of config.json), saves a setting in
// every other round, and after each round reads config.json directly to check
// that it is a whole file. Exits 0 when every read was whole, 2 otherwise.
// Usage: store_hammer <rounds> <session-name>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "configuration/config.h"
#include "configuration/json_format.h"
#include "platform/atomic_file.h"

int main(int argc, char** argv) {
    using namespace dorvane::configuration;
    if (argc != 3) return 64;
    const int rounds = std::atoi(argv[1]);
    const std::string session = argv[2];
    for (int i = 0; i < rounds; ++i) {
        Config store;
        if (i % 2) store.set({"whatsapp", "session"}, session);
        auto bytes = dorvane::platform::read_file(store.path());
        if (!bytes) {
            std::fprintf(stderr, "round %d: %s\n", i, bytes.error_message().c_str());
            return 2;
        }
        auto parsed = parse_config_text(*bytes);
        const Json* tree = std::get_if<Json>(&parsed);
        if (!tree || !tree->is_object() || tree->size() != 6 || !tree->contains("gui")) {
            std::fprintf(stderr, "round %d: config.json was not whole (%zu bytes)\n", i, bytes->size());
            return 2;
        }
    }
    return 0;
}
