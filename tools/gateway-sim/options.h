#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace dorvane::gateway_sim {

using Millis = std::chrono::milliseconds;

// A path pattern given on the command line, kept with its text for messages.
struct PathPattern {
    std::string text;
    std::regex regex;
    bool matches(const std::string& path) const { return std::regex_search(path, regex); }
};

// Everything the command line sets. Durations are given in seconds (decimals
// allowed) and kept in milliseconds.
struct Options {
    std::string host = "127.0.0.1";
    int port = 3000;  // 0: any free port, printed at start
    // Given by --api-key or WAHA_API_KEY; empty means "generate one".
    std::string api_key;
    std::filesystem::path outbox = "gateway-sim-outbox";
    std::vector<std::string> sessions;          // exist, STOPPED, at start
    std::vector<std::string> started_sessions;  // exist and are started at start
    Millis start_delay{1000};                   // STARTING -> SCAN_QR_CODE
    Millis stop_delay{3000};                    // restart and logout: stopping a running session
    std::optional<Millis> link_after{5000};     // first QR answer -> WORKING; nullopt: only POST /sim/link
    Millis qr_rotate{20000};                    // a new QR code this often while nobody scans
    Millis status_wait{5000};                   // how long QR and sendFile wait for the right status
    Millis qr_expire{160000};                   // SCAN_QR_CODE without a scan -> FAILED; 0: never
    std::optional<Millis> fail_after;           // every started session goes FAILED this long after its start
    Millis slow{0};                             // added before every answer
    std::optional<PathPattern> stall_path;
    std::optional<PathPattern> stall_midway_path;
    std::optional<PathPattern> reset_path;
    std::size_t max_body = std::size_t{256} << 20;
    // As WAHA Core before 2026.6: only the session "default" exists for it.
    bool only_default = false;

    // Delivery. Numbers are kept as their digits.
    std::set<std::string> not_on_whatsapp;            // check-exists says false
    std::map<std::string, std::string> chat_ids;      // check-exists names this chat instead of {digits}@c.us
    Millis delivered_after{2000};                     // a sent message's ack 1 -> 2
    std::optional<Millis> read_after{Millis{15000}};  // -> 3; nullopt: never read
    std::set<std::string> error_ack;                  // messages to these go to ack -1 instead of 2
    std::set<std::string> stays_sent;                 // messages to these stay at ack 1
    // As NOWEB without its message store: the chat-messages routes answer 400.
    bool no_message_store = false;
    // As WAHA before 2024.10.9: only the chat's list of messages, no single message.
    bool only_list_route = false;
};

// The text of --help.
std::string usage();

// Reads argv, and WAHA_API_KEY when --api-key is absent. --help comes back
// as the error "help", for the caller to print usage().
Result<Options> parse_options(int argc, char** argv);

}  // namespace dorvane::gateway_sim
