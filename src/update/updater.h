#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/dialogs.h"
#include "common/result.h"
#include "configuration/installation.h"
#include "platform/desktop.h"
#include "update/signature.h"
#include "update/version.h"

// The update check and the installer's download.
//
// check_for_updates fetches the update manifest (a JSON object with
// "latest_version" and "download_url"), compares its version with the
// application's in PEP 440 order and, when it is newer, asks whether to
// install it. download_and_install_update saves the installer in the
// per-user download folder, verifies it, starts it as a separate process and
// ends this one.
//
// Trust comes from the installation's Ed25519 public key. With a key, the
// manifest must carry its signature (version.json.sig beside it: base64 of
// the signature of the manifest's exact bytes); an unsigned or badly signed
// manifest is refused, so the host cannot offer an older release or another
// installer as the newest version. A signed manifest must give its
// "serial" (a whole number that grows with every manifest published;
// dorvane-release-sign writes the release time in seconds), its "expires"
// (seconds since 1970 UTC) and the installer's "size" (bytes): one with a
// lower serial than this installation has seen before, or past its expiry,
// is refused with one line saying why, so an old signed manifest cannot be
// replayed to offer a superseded release. It may give the installer's
// "sha256" (64 hex digits): the download is bound to the size while it
// arrives and to the digest before anything starts it, and needs no
// signature of its own. Otherwise the installer must carry its own
// signature, published at its URL with ".sig" appended to the path. Without a key the check works as before, and no
// installer can be verified, so none is downloaded or started.
//
// What the host sends is bounded: the manifest to kMaxManifestBytes, a
// signature to kMaxSignatureBytes, the whole check to check_deadline, a
// download to the signed size, to a deadline that grows with that size and
// to a minimum rate.
//
// Both run on a background thread of their caller's making and block it:
// on the network and on every dialog, which the Dialogs implementation hands
// to the UI thread. Neither throws: every failure is logged and, where the
// user should hear of it, shown. Only the highest manifest serial is
// remembered between checks (serial_file), and nothing keeps two checks or two downloads apart except that each
// download writes a file of its own until its installer has been verified (see the .cpp).
namespace dorvane::update {

// The most the update host may send of a manifest and of a signature.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSignatureBytes = 4096;

struct UpdaterOptions {
    // Address of the update manifest (UPDATE_CHECK_URL).
    std::string check_url;
    // Base64 of the Ed25519 public key that signs manifests and installers;
    // blank means that manifests are taken unsigned and that no installer
    // can be verified, and so none is started.
    std::string public_key;
    std::string current_version = CURRENT_APP_VERSION;
    // The manifest request's limit for connecting and for each wait for data.
    std::chrono::milliseconds check_timeout{10000};
    // The whole check (manifest and signature) ends within this, however
    // slowly the host answers. The user's answer to the question is no
    // part of it.
    std::chrono::milliseconds check_deadline{60000};
    // The download's limit for connecting and for each wait for data: a
    // server that stops sending ends the download as a failure.
    std::chrono::milliseconds download_wait{30000};
    // The whole download ends within download_deadline plus
    // download_deadline_per_64kib for each 64 KiB of the signed size,
    // however slowly the host sends.
    std::chrono::milliseconds download_deadline{60000};
    std::chrono::milliseconds download_deadline_per_64kib{1000};
    // A download that brings fewer than download_min_bytes_per_second on
    // average over a stretch of download_rate_window ends as a failure.
    std::uint64_t download_min_bytes_per_second = 1024;
    std::chrono::milliseconds download_rate_window{30000};
    // Where the highest manifest serial seen by this installation is kept;
    // empty: nothing is remembered (only the expiry protects then).
    std::filesystem::path serial_file;
    // The clock of the manifest's expiry (a seam for tests); empty: the
    // system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Seams. Empty means the real thing: platform::start_detached; flushing
    // the C streams and ending the process at once with the status; the
    // download on the check's own thread, after the user's Yes.
    std::function<Result<platform::StartOutcome>(const std::filesystem::path&)> start_installer;
    std::function<void(int)> end_process;
    std::function<void(std::function<void()>)> start_thread;
};

// check_url and public_key from the installation's settings, serial_file in
// the folder shared by every user of the machine (the serial is the
// installation's), the rest as described above.
UpdaterOptions updater_options_from_installation(const configuration::InstallationSettings& installation);

// local_app_data_dir()/Dorvane/Updates, derived from the home folder.
std::filesystem::path download_folder();

// One update check. Silent: only a newer version's question is shown;
// failures and "up to date" reach only the log. On Yes the download follows
// on the calling thread (or where options.start_thread puts it, which keeps
// its own share of dialogs, so the caller may let go of them at once).
// Without an update address there is nothing to check: the menu's check
// says so, the silent one stays quiet.
void check_for_updates(bool silent, const std::shared_ptr<Dialogs>& dialogs, const UpdaterOptions& options);

// What a signed manifest says of its installer; either part may be missing.
struct SignedInstaller {
    std::optional<Sha256Digest> sha256;
    std::optional<std::uint64_t> size;
};

// Downloads, verifies and starts the installer at url, then ends the process
// with status 0 (options.end_process). With a digest in signed, the
// installer is verified against it; else by its own signature. On failure
// it logs, shows an error dialog and returns; a file that was not verified
// is deleted. When the user declines the elevation prompt it says so and
// returns, keeping the verified installer.
void download_and_install_update(const std::string& url, Dialogs& dialogs, const UpdaterOptions& options,
                                 const SignedInstaller& signed_installer = {});

}  // namespace dorvane::update
