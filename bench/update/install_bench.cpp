// Downloading and verifying a large installer from a loopback host, the way
// an update goes: time and peak memory of the download's own process. Three
// ways are measured, each in a fresh child process so that the host's
// buffers and the other ways do not count:
//
//   whole     the former verification alone: the file read into memory and
//             its Ed25519 signature checked (no download)
//   mapped    download, then the installer's own signature checked over
//             the file mapped read-only (a signed manifest without sha256)
//   digest    download hashed as it arrives and compared with the signed
//             manifest's SHA-256 (what dorvane-release-sign publishes)
//
//   update_install_bench [MiB]   run all (default 1024 MiB) and print figures
//   update_install_bench --child MODE URL FILE PUBKEY SHA256 SIZE   (child)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "common/dialogs.h"
#include "measure.h"
#include "platform/mapped_file.h"
#include "update/signature.h"
#include "update/updater.h"

using namespace dorvane;
namespace fs = std::filesystem;

namespace {

// A download has no questions; what it reports goes to standard error.
class PrintedDialogs final : public Dialogs {
public:
    void show_info(const std::string& title, const std::string& text) override { print(title, text); }
    void show_warning(const std::string& title, const std::string& text) override { print(title, text); }
    void show_error(const std::string& title, const std::string& text) override { print(title, text); }
    bool ask_yes_no(const std::string&, const std::string&) override { return false; }
    Answer ask_yes_no_cancel(const std::string&, const std::string&) override { return Answer::Cancel; }
    std::optional<std::string> choose_folder() override { return std::nullopt; }

private:
    static void print(const std::string& title, const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    }
};

// RssAnon and RssFile of this process now, in KiB.
std::pair<long, long> rss_now() {
    std::ifstream in("/proc/self/status");
    std::string line;
    long anon = -1, file = -1;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0) anon = std::stol(line.substr(8));
        if (line.rfind("RssFile:", 0) == 0) file = std::stol(line.substr(8));
    }
    return {anon, file};
}

// Prints: ok(0/1) ms peak_kib anon_kib file_kib
int child(const std::string& mode, const std::string& url, const std::string& file, const std::string& public_key,
          const std::string& sha256, const std::string& size) {
    bool ok = false;
    std::pair<long, long> at_end{};
    double ms = 0;
    if (mode == "whole") {
        ms = bench::time_ms([&] {
            std::ifstream in(file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ifstream sig_in(file + ".sig");
            std::string sig;
            sig_in >> sig;
            ok = update::verify_detached(bytes, sig, public_key).ok();
            at_end = rss_now();
        });
    } else {
        update::UpdaterOptions options;
        options.public_key = public_key;
        options.start_installer = [&](const fs::path&) -> Result<platform::StartOutcome> {
            ok = true;
            at_end = rss_now();
            return platform::StartOutcome::started;
        };
        options.end_process = [](int) {};
        update::SignedInstaller signed_installer;
        if (mode == "digest") {
            signed_installer.sha256 = update::sha256_from_hex(sha256);
            signed_installer.size = std::stoull(size);
        }
        PrintedDialogs dialogs;
        ms = bench::time_ms([&] { update::download_and_install_update(url, dialogs, options, signed_installer); });
    }
    std::printf("%d %.1f %ld %ld %ld\n", ok ? 1 : 0, ms, bench::peak_rss_kib(), at_end.first, at_end.second);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;

    const auto dir = fs::temp_directory_path() / ("dorvane-bench-install-" + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    const fs::path installer = dir / "DorvaneSetup.exe";
    update::Sha256 digest;
    {
        // One random MiB, repeated: incompressible enough, quick to write.
        std::string block(1 << 20, '\0');
        std::mt19937_64 gen(11);
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            const auto v = gen();
            std::memcpy(block.data() + i, &v, 8);
        }
        std::ofstream out(installer, std::ios::binary);
        for (std::size_t i = 0; i < mib; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            digest.update(block);
        }
    }
    const std::string sha256 = update::to_hex(digest.finish());
    const std::string size = std::to_string(mib << 20);
    const auto key = update::generate_secret_key();
    std::string signature;
    {
        const auto mapped = platform::MappedFile::open(installer);
        signature = *update::sign_detached(mapped->bytes(), key);
        std::ofstream(installer.string() + ".sig") << signature << '\n';
    }

    // The host reads the installer from disk as it sends it.
    httplib::Server server;
    server.Get("/DorvaneSetup.exe", [&](const httplib::Request&, httplib::Response& res) {
        auto in = std::make_shared<std::ifstream>(installer, std::ios::binary);
        res.set_content_provider(mib << 20, "application/octet-stream",
                                 [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::string buf(std::min<std::size_t>(length, 1 << 16), '\0');
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                     return sink.write(buf.data(), static_cast<std::size_t>(in->gcount()));
                                 });
    });
    server.Get("/DorvaneSetup.exe.sig",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(signature, "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/DorvaneSetup.exe";

    setenv("HOME", (dir / "home").c_str(), 1);
    const auto out = dir / "child.txt";
    std::printf("Installer of %zu MiB from a loopback host; median of 3 fresh processes each\n", mib);
    std::printf("%-8s %10s %14s %14s %14s\n", "way", "time ms", "peak RSS MiB", "anon MiB", "file MiB");
    for (const char* mode : {"whole", "mapped", "digest"}) {
        std::vector<double> ms, peak, anon, file;
        for (int i = 0; i < 3; ++i) {
            bench::run_program(
                {"/proc/self/exe", "--child", mode, url, installer.string(), key.public_key_base64(), sha256, size},
                out.string());
            std::ifstream in(out);
            int ok = 0;
            double t = 0;
            long p = 0, a = 0, f = 0;
            in >> ok >> t >> p >> a >> f;
            if (!ok) std::fprintf(stderr, "%s: the installer was not accepted\n", mode);
            ms.push_back(t);
            peak.push_back(p / 1024.0);
            anon.push_back(a / 1024.0);
            file.push_back(f / 1024.0);
        }
        std::printf("%-8s %10.0f %14.1f %14.1f %14.1f\n", mode, bench::median(ms), bench::median(peak),
                    bench::median(anon), bench::median(file));
    }
    std::printf("anon/file: resident anonymous and file-backed memory when the installer had been verified\n");

    server.stop();
    listener.join();
    fs::remove_all(dir);
    return 0;
}
