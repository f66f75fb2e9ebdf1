// dorvane-config: reads and writes Dorvane's settings (config.json) through
// the application's own configuration store, so that a value set here is
// stored exactly as the window would store it: merged over the defaults,
// migrated, and with the API key sealed for this machine.
//
//   dorvane-config set <key.path> <value> [<key.path> <value> ...]
//       stores each value (a text) with the store's set, then reads all of
//       them back through a fresh store; a value that did not keep fails.
//       A value "-" is read from standard input (one line), so that a key
//       need not appear in the process list.
//   dorvane-config get <key.path>
//       prints the value: a text as it is, anything else as JSON.
//
// A key path is one to three names joined by dots (whatsapp.api_key,
// directory.watch_directories, templates.invoice.message). The API key is
// never printed in the clear: get shows it as one '*' per character.
//
// Standard output carries only the answers; the store's own lines
// ("Info: Loaded config.json from ...") go to standard error. As at every
// start of the application, the store rewrites config.json when it loads it,
// get included.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common/utf8.h"
#include "configuration/config.h"
#include "platform/paths.h"

namespace {

using dorvane::configuration::Config;
using dorvane::configuration::Json;

constexpr int kUsageError = 2;

int usage() {
    std::fputs(
        "usage: dorvane-config set <key.path> <value> [<key.path> <value> ...]\n"
        "       dorvane-config get <key.path>\n"
        "A key path is one to three names joined by dots, e.g. whatsapp.api_key;\n"
        "a value \"-\" is read from standard input.\n",
        stderr);
    return kUsageError;
}

void fail(const std::string& text) { std::fputs(("dorvane-config: " + text + "\n").c_str(), stderr); }

// The names of a dotted key path, or nullopt when it has an empty name or
// more than three.
std::optional<std::vector<std::string>> parse_path(std::string_view text) {
    std::vector<std::string> names;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        std::string name(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (name.empty()) return std::nullopt;
        names.push_back(std::move(name));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (names.size() > 3) return std::nullopt;
    return names;
}

// Config takes key paths as initializer lists; these spell out the depths
// a path may have.
Json get_at(const Config& config, const std::vector<std::string>& p) {
    switch (p.size()) {
        case 1:
            return config.get({p[0]});
        case 2:
            return config.get({p[0], p[1]});
        default:
            return config.get({p[0], p[1], p[2]});
    }
}

void set_at(Config& config, const std::vector<std::string>& p, Json value) {
    switch (p.size()) {
        case 1:
            config.set({p[0]}, std::move(value));
            break;
        case 2:
            config.set({p[0], p[1]}, std::move(value));
            break;
        default:
            config.set({p[0], p[1], p[2]}, std::move(value));
            break;
    }
}

// The tree as it may be shown: the API key replaced by one '*' per character.
Json shown_tree(const Config& config) {
    Json tree = config.config();
    if (tree.is_object()) {
        auto section = tree.find("whatsapp");
        if (section != tree.end() && section->is_object()) {
            auto key = section->find("api_key");
            if (key != section->end() && key->is_string()) {
                const std::string& text = key->get_ref<const std::string&>();
                *key = std::string(dorvane::utf8::length(dorvane::utf8::sanitize(text)), '*');
            }
        }
    }
    return tree;
}

bool is_api_key(const std::vector<std::string>& p) { return p.size() == 2 && p[0] == "whatsapp" && p[1] == "api_key"; }

std::string joined(const std::vector<std::string>& p) {
    std::string text;
    for (const auto& name : p) text += (text.empty() ? "" : ".") + name;
    return text;
}

int run_get(const std::vector<std::string>& path, std::FILE* answers) {
    const Config config;
    const Json tree = shown_tree(config);
    const Json* current = &tree;
    for (const auto& name : path) {
        if (!current->is_object() || !current->contains(name)) {
            fail(joined(path) + " is not set");
            return 1;
        }
        current = &(*current)[name];
    }
    const std::string text = current->is_string() ? current->get<std::string>() : current->dump();
    std::fputs((text + "\n").c_str(), answers);
    return 0;
}

int run_set(const std::vector<std::pair<std::vector<std::string>, std::string>>& values, std::FILE* answers) {
    std::string where;
    {
        Config config;
        for (const auto& [path, value] : values) set_at(config, path, value);
        where = dorvane::platform::to_utf8(config.path());
    }
    // The store never fails towards its caller: it reports a failed save on
    // its own line. What counts is what a fresh store, as the application
    // makes one, finds in the file.
    const Config check;
    std::string names;
    for (const auto& [path, value] : values) {
        if (get_at(check, path) != Json(value)) {
            fail(joined(path) + " did not keep the value given in " + where);
            return 1;
        }
        names += (names.empty() ? "" : ", ") + joined(path) + (is_api_key(path) ? " (sealed)" : "");
    }
    std::fputs(("Set " + names + " in " + where + "\n").c_str(), answers);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];

    // Standard output is kept for the answers; the store's lines go to
    // standard error.
    std::FILE* answers = nullptr;
    if (const int fd = ::dup(STDOUT_FILENO); fd >= 0) answers = ::fdopen(fd, "w");
    if (!answers || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fail("cannot set up the standard streams");
        return 1;
    }

    int status = 1;
    try {
        if (command == "get") {
            if (argc != 3) return usage();
            auto path = parse_path(argv[2]);
            if (!path) return usage();
            status = run_get(*path, answers);
        } else if (command == "set") {
            if ((argc - 2) % 2 != 0) return usage();
            std::vector<std::pair<std::vector<std::string>, std::string>> values;
            bool stdin_read = false;
            for (int i = 2; i < argc; i += 2) {
                auto path = parse_path(argv[i]);
                if (!path) return usage();
                std::string value = argv[i + 1];
                if (value == "-") {
                    if (stdin_read) {
                        fail("only one value can come from standard input");
                        return kUsageError;
                    }
                    stdin_read = true;
                    value.clear();
                    if (!std::getline(std::cin, value) && value.empty()) {
                        fail("no value on standard input for " + joined(*path));
                        return 1;
                    }
                    if (!value.empty() && value.back() == '\r') value.pop_back();
                }
                values.emplace_back(std::move(*path), std::move(value));
            }
            status = run_set(values, answers);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        fail(e.what());
        status = 1;
    }
    if (std::fclose(answers) != 0) status = status ? status : 1;
    return status;
}
