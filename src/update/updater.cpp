#include "update/updater.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/utf8.h"
#include "configuration/installation.h"
#include "net/http_client.h"
#include "platform/atomic_file.h"
#include "platform/desktop.h"
#include "platform/mapped_file.h"
#include "platform/paths.h"
#include "update/download_name.h"
#include "update/manifest.h"
#include "update/pep440.h"
#include "update/signature.h"

namespace dorvane::update {

// The failures the check and the download tell apart. They are thrown inside
// this file only, so that the log line carries the failure's trace, and
// caught at the boundary of each operation.
// What the user is told of a refused signature; the log has the reason.
constexpr const char* kSignatureRefusedText =
    "The update was refused because its signature is not valid. Nothing was installed.";

struct UpdateFetchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct UpdateCheckError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InstallerDownloadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InstallerVerificationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A signature that is there but does not vouch for the bytes (malformed, or
// made with another key or over other bytes): the update is refused.
struct SignatureRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InstallerStartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkSize = 8192;

// The first max_chars characters of a body that may not be UTF-8, fit for
// one log line: the update host cannot write lines of its own into the log.
std::string text_start(const std::string& body, std::size_t max_chars) {
    return utf8::for_log(utf8::prefix_chars(utf8::sanitize(body), max_chars));
}

// A dialog must not take the thread down with it: the operation has already
// logged what the user was to be told.
template <class Show>
void show_safely(Show&& show) {
    try {
        show();
    } catch (const std::exception& e) {
        log::error("Could not show a dialog: {}", e.what());
    } catch (...) {
        log::error("Could not show a dialog");
    }
}

// A manifest field that is missing, null or empty counts as missing.
const Json* manifest_field(const Json& manifest, const char* name) {
    const auto it = manifest.find(name);
    if (it == manifest.end() || it->is_null()) return nullptr;
    if ((it->is_array() || it->is_object()) && it->empty()) return nullptr;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
    return &*it;
}

Version parse_version(const Json& value, const char* what) {
    if (!value.is_string()) throw UpdateCheckError(fmt::format("{} is not text: {}", what, describe_json(value)));
    auto v = Version::parse(value.get_ref<const std::string&>());
    if (!v) throw UpdateCheckError(v.error_message());
    return std::move(*v);
}

// The check already runs off the window's thread, on a worker its caller
// owns: the download goes on there unless a test hands it elsewhere.
void run_in_background(const UpdaterOptions& options, std::function<void()> work) {
    if (options.start_thread) return options.start_thread(std::move(work));
    work();
}

std::string io_error_text() { return std::strerror(errno); }

// A name of its own for each download in the folder, so that two downloads
// of the same installer never write one file.
fs::path unique_part_file(const fs::path& folder) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return folder / fmt::format(".dorvane-download-{:016x}.part", random());
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string size_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

std::string seconds_text(std::chrono::milliseconds ms) { return fmt::format("{:g} s", ms.count() / 1000.0); }

// The clock of one check: every request of it ends by the deadline.
struct CheckClock {
    Clock::time_point deadline;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds wait;
};

// The body at url, of at most max_bytes: a longer one is refused as soon as
// it grows past that, so that a huge answer costs neither memory nor time.
// what names the body in the failure's description.
Result<std::string> fetch_bounded(const std::string& url, std::string_view what, std::size_t max_bytes,
                                  std::chrono::milliseconds wait, const CheckClock* clock = nullptr) {
    const auto timed_out = [&] {
        return make_error(fmt::format("Timed out (the update check took longer than {}) for url: {}",
                                      seconds_text(clock->limit), url));
    };
    net::HttpRequest request;
    request.url = url;
    request.connect_timeout = wait;
    request.wait_timeout = wait;
    if (clock) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(clock->deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return timed_out();
        request.connect_timeout = std::min(wait, left);
        request.wait_timeout = std::min(wait, left);
        request.total_timeout = left;
    }
    std::string body;
    bool too_large = false;
    auto answer = net::perform_streaming(request, [&](std::string_view chunk) {
        if (chunk.size() > max_bytes - body.size()) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    });
    if (too_large) return make_error(fmt::format("{} is larger than {} for url: {}", what, size_text(max_bytes), url));
    if (const auto* failed = std::get_if<net::HttpError>(&answer)) {
        if (clock && Clock::now() >= clock->deadline) return timed_out();
        return make_error(failed->description);
    }
    return body;
}

// Fails unless body carries the manifest signature published beside it,
// made with the installation's key.
void verify_manifest(const std::string& body, const UpdaterOptions& options, const CheckClock& clock) {
    if (Status key = check_public_key(options.public_key); !key) throw UpdateCheckError(key.error_message());
    auto signature = fetch_bounded(signature_url(options.check_url), "the update information's signature",
                                   kMaxSignatureBytes, clock.wait, &clock);
    if (!signature)
        throw UpdateCheckError("the update information's signature could not be fetched: " + signature.error_message());
    if (Status ok = verify_detached(body, *signature, options.public_key, "the update information"); !ok)
        throw SignatureRefused(ok.error_message());
}

// A whole number of a signed manifest's field; an UpdateCheckError when it
// is missing or not one.
std::uint64_t required_count(const Json& manifest, const char* name, const char* what) {
    const Json* field = manifest_field(manifest, name);
    if (!field) throw UpdateCheckError(fmt::format("the update information gives no {} ({})", what, name));
    if (!field->is_number_unsigned())
        throw UpdateCheckError(fmt::format("{} is not a whole number: {}", name, describe_json(*field)));
    return field->get<std::uint64_t>();
}

std::string utc_text(std::uint64_t seconds) {
    const auto t = static_cast<std::time_t>(std::min<std::uint64_t>(seconds, 253402300799u));  // 9999-12-31
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buf, n);
}

// The highest serial this installation has seen; 0 when none is kept.
std::uint64_t highest_serial(const fs::path& file) {
    if (file.empty()) return 0;
    const auto text = platform::read_file(file);
    if (!text) return 0;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') break;
        if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

void remember_serial(const fs::path& file, std::uint64_t serial) {
    if (file.empty() || serial <= highest_serial(file)) return;
    if (const Status saved = platform::replace_file_atomically(file, std::to_string(serial) + "\n"); !saved)
        log::warning("Updater Warning: cannot remember the update information's serial in {}: {}",
                     platform::display_path(file), saved.error_message());
}

// Why a signed manifest is not to be used (older than one seen before, or
// expired); empty when it may be. Missing or malformed fields throw.
std::string stale_reason(const Json& manifest, const UpdaterOptions& options) {
    const std::uint64_t serial = required_count(manifest, "serial", "serial");
    const std::uint64_t expires = required_count(manifest, "expires", "expiry time");
    const std::uint64_t highest = highest_serial(options.serial_file);
    if (serial < highest)
        return fmt::format(
            "The update information (serial {}) is older than the newest this installation has seen (serial {}); "
            "it is not used.",
            serial, highest);
    const auto now = options.now ? options.now() : std::chrono::system_clock::now();
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (now_s < 0 || static_cast<std::uint64_t>(now_s) >= expires)
        return fmt::format("The update information expired on {}; it is not used.", utc_text(expires));
    return {};
}

// The installer's digest and size as the signed manifest gives them; the
// size is required, so that no download can fill the disk.
SignedInstaller signed_installer_of(const Json& manifest) {
    SignedInstaller out;
    if (const Json* sha = manifest_field(manifest, "sha256")) {
        if (sha->is_string()) out.sha256 = sha256_from_hex(sha->get_ref<const std::string&>());
        if (!out.sha256) throw UpdateCheckError("sha256 is not a SHA-256 digest in hex: " + describe_json(*sha));
    }
    const Json* size = manifest_field(manifest, "size");
    if (!size) throw UpdateCheckError("the update information gives no size for the installer");
    if (!size->is_number_unsigned()) throw UpdateCheckError("size is not a number of bytes: " + describe_json(*size));
    out.size = size->get<std::uint64_t>();
    return out;
}

// Fails unless the downloaded bytes carry the installer's published
// signature made with the installation's key. The file is mapped, not
// read: an installer of gigabytes is verified without its copy in memory.
void verify_installer_signature(const fs::path& file, const std::string& url, const UpdaterOptions& options) {
    auto signature =
        fetch_bounded(signature_url(url), "the installer's signature", kMaxSignatureBytes, options.download_wait);
    if (!signature)
        throw InstallerVerificationError("the installer's signature could not be fetched: " +
                                         signature.error_message());
    const auto mapped = platform::MappedFile::open(file);
    if (!mapped) throw InstallerVerificationError(mapped.error_message());
    if (Status ok = verify_detached(mapped->bytes(), *signature, options.public_key); !ok)
        throw SignatureRefused(ok.error_message());
}

}  // namespace

UpdaterOptions updater_options_from_installation(const configuration::InstallationSettings& settings) {
    UpdaterOptions options;
    options.check_url = settings.update_check_url;
    options.public_key = settings.update_public_key;
    options.serial_file = platform::shared_data_dir("Dorvane").path / "update_serial";
    return options;
}

fs::path download_folder() { return platform::local_app_data_dir() / "Dorvane" / "Updates"; }

void check_for_updates(bool silent, const std::shared_ptr<Dialogs>& shared_dialogs, const UpdaterOptions& options) {
    Dialogs& dialogs = *shared_dialogs;
    // An installation without an update address has nothing to check; the
    // start-up check then stays quiet instead of logging a failure at every
    // start. Asked for from the menu, the check says so.
    if (is_blank(options.check_url)) {
        if (silent) return;
        log::info("This installation has no update address.");
        show_safely([&] { dialogs.show_info("Updates", "Automatic updates are not set up for this installation."); });
        return;
    }
    std::string body;
    const auto report_parse_failure = [&](const char* error) {
        log::error_trace("Updater Error: Failed to parse update info JSON. Raw response: '{}...'\nError: {}",
                         text_start(body, 200), utf8::for_log(error));
        if (!silent)
            show_safely([&] {
                dialogs.show_error("Update Error", fmt::format("Failed to parse update information.\nPlease check the "
                                                               "update URL content.\nDetails: {}",
                                                               error));
            });
    };
    try {
        log::info("Checking for updates...");
        const CheckClock clock{Clock::now() + options.check_deadline, options.check_deadline, options.check_timeout};
        auto fetched =
            fetch_bounded(options.check_url, "the update information", kMaxManifestBytes, clock.wait, &clock);
        if (!fetched) throw UpdateFetchError(fetched.error_message());
        body = std::move(*fetched);
        log::debug("Raw update check response: {}...", text_start(body, 500));

        // With a key, nothing of the manifest is read before its signature
        // has been checked over the exact bytes received.
        const bool signed_manifest = !is_blank(options.public_key);
        if (signed_manifest) verify_manifest(body, options, clock);

        const Json manifest = parse_manifest(body);
        if (!manifest.is_object())
            throw UpdateCheckError(
                fmt::format("the update information is not a JSON object: {}", describe_json(manifest)));
        const Json* latest_field = manifest_field(manifest, "latest_version");
        const Json* url_field = manifest_field(manifest, "download_url");
        if (!latest_field || !url_field) {
            log::warning("Updater Warning: Update check response missing 'latest_version' or 'download_url'.");
            if (!silent)
                show_safely([&] { dialogs.show_warning("Update Check", "Update information is incomplete."); });
            return;
        }

        const Version latest = parse_version(*latest_field, "latest_version");
        const Version current = parse_version(Json(options.current_version), "the current version");
        if (!url_field->is_string()) throw UpdateCheckError("download_url is not text: " + describe_json(*url_field));
        const std::string download_url = url_field->get<std::string>();

        if (signed_manifest) {
            if (const std::string stale = stale_reason(manifest, options); !stale.empty()) {
                log::warning("Updater Warning: {}", stale);
                if (!silent) show_safely([&] { dialogs.show_warning("Update Check", stale); });
                return;
            }
            remember_serial(options.serial_file, required_count(manifest, "serial", "serial"));
        }

        if (latest > current) {
            // Without a key the installer's digest and size are not to be
            // trusted, and the download fails for want of the key anyway.
            const SignedInstaller installer = signed_manifest ? signed_installer_of(manifest) : SignedInstaller{};
            log::info("New update available: {}", latest.str());
            const bool yes = dialogs.ask_yes_no(
                "Update Available",
                fmt::format(
                    "A new version {} is available (current: {}).\nWould you like to download and install it now?",
                    latest.str(), current.str()));
            if (yes) {
                run_in_background(options, [download_url, shown_by = shared_dialogs, options, installer] {
                    download_and_install_update(download_url, *shown_by, options, installer);
                });
            }
        } else if (!silent) {
            log::info("Application is already up to date.");
            show_safely([&] { dialogs.show_info("Update", "Your application is already up to date."); });
        }
    } catch (const UpdateFetchError& e) {
        log::error_trace("Updater Error: Failed to fetch update info (network/server issue): {}", e.what());
        if (!silent)
            show_safely([&] {
                dialogs.show_error(
                    "Update Error",
                    fmt::format("Failed to check for updates: Network or server issue.\nDetails: {}", e.what()));
            });
    } catch (const Json::parse_error& e) {
        report_parse_failure(e.what());
    } catch (const ManifestTooDeep& e) {
        report_parse_failure(e.what());
    } catch (const std::exception& e) {
        log::error_trace("Updater Error: An unexpected error occurred during update check: {}", e.what());
        const bool refused = dynamic_cast<const SignatureRefused*>(&e) != nullptr;
        if (!silent)
            show_safely([&] {
                dialogs.show_error("Update Error",
                                   refused
                                       ? std::string(kSignatureRefusedText)
                                       : fmt::format("An unexpected error occurred during update check: {}", e.what()));
            });
    } catch (...) {
        log::error_trace("Updater Error: An unexpected error occurred during update check: {}", "unknown error");
        if (!silent)
            show_safely([&] {
                dialogs.show_error("Update Error", "An unexpected error occurred during update check: unknown error");
            });
    }
}

// The installer is written to a file of this download's own (a random name
// in the download folder), verified there, and only then renamed over the
// installer's name, which replaces an older file of that name at once. So
// two downloads of the same installer never write into each other's file,
// the installer's name only ever holds a verified installer, and what a
// broken-off or rejected download wrote is deleted rather than left where it
// could be started.
//
// With a signed digest the installer is hashed as it arrives and never read
// again; a signed size stops the transfer as soon as it would grow past it.
void download_and_install_update(const std::string& url, Dialogs& dialogs, const UpdaterOptions& options,
                                 const SignedInstaller& signed_installer) {
    fs::path part;
    try {
        // Without a usable key nothing could be verified: fetch nothing.
        if (Status key = check_public_key(options.public_key); !key)
            throw InstallerVerificationError(key.error_message());

        const fs::path folder = download_folder();
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            throw InstallerDownloadError("Cannot create the download folder " + platform::display_path(folder) + ": " +
                                         ec.message());

        auto name = installer_file_name(url);
        if (!name) throw InstallerDownloadError(name.error_message());
        const fs::path installer = folder / platform::from_utf8(*name);
        log::info("Downloading update to: {}", platform::display_path(installer));

        part = unique_part_file(folder);
        std::uint64_t received = 0;
        std::optional<Sha256> digest;
        if (signed_installer.sha256) digest.emplace();
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            if (!out)
                throw InstallerDownloadError("Cannot write " + platform::display_path(part) + ": " + io_error_text());
            bool write_failed = false;
            bool too_large = false;
            bool too_slow = false;
            net::HttpRequest request;
            request.url = url;
            request.connect_timeout = options.download_wait;
            request.wait_timeout = options.download_wait;
            // However slowly the host sends, the download ends: a deadline
            // that grows with the signed size, and a minimum rate.
            request.total_timeout = options.download_deadline;
            if (signed_installer.size)
                request.total_timeout += options.download_deadline_per_64kib *
                                         static_cast<std::int64_t>(*signed_installer.size / 65536 +
                                                                   (*signed_installer.size % 65536 ? 1 : 0));
            auto window_start = Clock::now();
            std::uint64_t window_bytes = 0;
            const std::uint64_t window_min =
                options.download_min_bytes_per_second *
                static_cast<std::uint64_t>(std::max<std::int64_t>(1, options.download_rate_window.count())) / 1000;
            auto answer = net::perform_streaming(
                request,
                [&](std::string_view chunk) {
                    if (signed_installer.size && chunk.size() > *signed_installer.size - received) {
                        too_large = true;
                        return false;
                    }
                    window_bytes += chunk.size();
                    if (const auto now = Clock::now(); now - window_start >= options.download_rate_window) {
                        if (window_bytes < window_min) {
                            too_slow = true;
                            return false;
                        }
                        window_start = now;
                        window_bytes = 0;
                    }
                    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                    write_failed = !out;
                    received += chunk.size();
                    if (digest) digest->update(chunk);
                    return !write_failed;
                },
                kChunkSize);
            if (too_large)
                throw InstallerVerificationError(
                    fmt::format("the installer is larger than the {} bytes that the update information gives",
                                *signed_installer.size));
            if (too_slow)
                throw InstallerDownloadError(fmt::format("the installer arrived slower than {} bytes per second",
                                                         options.download_min_bytes_per_second));
            if (write_failed) throw InstallerDownloadError("Cannot write " + platform::display_path(part));
            if (const auto* failed = std::get_if<net::HttpError>(&answer))
                throw InstallerDownloadError(failed->description);
            out.close();
            if (!out) throw InstallerDownloadError("Cannot write " + platform::display_path(part));
        }

        if (signed_installer.size && received != *signed_installer.size)
            throw InstallerVerificationError(
                fmt::format("the installer has {} bytes, not the {} that the update information gives", received,
                            *signed_installer.size));
        if (digest) {
            if (digest->finish() != *signed_installer.sha256)
                throw InstallerVerificationError(
                    "the installer's SHA-256 digest does not match the one the update information gives");
        } else {
            verify_installer_signature(part, url, options);
        }

        // Only the verified file becomes runnable (on Linux an installer
        // needs the execute permission to be started at all).
        fs::permissions(part, fs::perms::owner_exec, fs::perm_options::add, ec);
        fs::rename(part, installer, ec);
        if (ec)
            throw InstallerDownloadError("Cannot replace " + platform::display_path(installer) + ": " + ec.message());
        part.clear();

        log::info("Update downloaded. Starting installer: {}", platform::display_path(installer));
        const auto started =
            options.start_installer ? options.start_installer(installer) : platform::start_detached(installer);
        if (!started) throw InstallerStartError(started.error_message());
        if (*started == platform::StartOutcome::declined) {
            // The user said No to the elevation prompt. The verified
            // installer stays where it is for the next try.
            log::error("Update installation was cancelled.");
            show_safely([&] { dialogs.show_error("Updater Error", "Update installation was cancelled."); });
            return;
        }
    } catch (const std::exception& e) {
        if (!part.empty()) {
            std::error_code ignored;
            fs::remove(part, ignored);
        }
        log::critical_trace("Update download or installation failed: {}", e.what());
        const bool refused = dynamic_cast<const SignatureRefused*>(&e) != nullptr;
        show_safely([&] {
            dialogs.show_error("Updater Error",
                               refused ? std::string(kSignatureRefusedText)
                                       : fmt::format("Failed to download or install update: {}", e.what()));
        });
        return;
    } catch (...) {
        if (!part.empty()) {
            std::error_code ignored;
            fs::remove(part, ignored);
        }
        log::critical_trace("Update download or installation failed: {}", "unknown error");
        show_safely(
            [&] { dialogs.show_error("Updater Error", "Failed to download or install update: unknown error"); });
        return;
    }

    if (options.end_process) return options.end_process(0);
    // The whole process ends now, whatever its other threads are doing; the
    // log file is written through on every record, the C streams are not.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace dorvane::update
