// A config.json load: any bytes as the file, then a store constructed over it
// (parse, merge over the defaults, unsealing, migrations, save). The store
// must come up, write a file that reads back, and a second store over that
// file must hold the same settings. The parser alone is also checked: what it
// accepts is written by the file writer and reads back equal.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <variant>

#include <unistd.h>

#include "configuration/config.h"
#include "configuration/json_format.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;
using dorvane::configuration::Config;
using dorvane::configuration::Json;

namespace {

fs::path g_dir;

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void remove_dir() {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every input is saved several times, each save flushed to disk: on a
    // memory file system that costs nothing.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "dorvane-fuzz-config-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    g_dir = templ;
    std::atexit(remove_dir);
    write_bytes(g_dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
    setenv("ALLUSERSPROFILE", g_dir.c_str(), 1);
    setenv("DORVANE_MACHINE_ID_FILE", (g_dir / "machine-id").c_str(), 1);
    // The store reports on standard output; thousands of lines a second
    // would drown the fuzzer's own.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    fs::create_directories(g_dir / "Dorvane");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace cfg = dorvane::configuration;
    const std::string_view input = dorvane::fuzz::as_text(data, size);

    auto parsed = cfg::parse_config_text(input);
    if (auto* value = std::get_if<Json>(&parsed)) {
        const std::string text = cfg::dump_config_text(*value);
        auto back = cfg::parse_config_text(text);
        auto* again = std::get_if<Json>(&back);
        if (!again || cfg::dump_config_text(*again) != text) std::abort();
    }

    const fs::path file = g_dir / "Dorvane" / "config.json";
    write_bytes(file, input);
    const Config first;
    std::ifstream in(file, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!std::holds_alternative<Json>(cfg::parse_config_text(saved))) std::abort();
    const Config second;
    if (second.config() != first.config()) std::abort();
    return 0;
}
