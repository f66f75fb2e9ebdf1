// The real build/dorvane on an X server of its own (Xvfb) against the
// gateway simulator, looked at as its user looks at it: the QR code on the
// screen is read with zbarimg, as a phone reads it, while the simulator
// replaces it on WhatsApp's schedule; then the gateway's trouble as the log
// file tells it.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <random>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/log_handlers.h"
#include "configuration/config.h"
#include "program.h"
#include "qr_decode.h"
#include "test_support.h"

namespace dorvane::testing {
namespace {

const std::string kBinaries = DORVANE_BINARY_DIR;

std::string random_key() {
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 32; ++i) key += "0123456789abcdef"[rd() % 16];
    return key;
}

std::string listening_url(const Program& sim) {
    static const std::regex listening(R"(listening on (http://\S+/api/))");
    std::string url;
    wait_until(
        [&] {
            std::smatch m;
            const std::string out = sim.output();
            if (!std::regex_search(out, m, listening)) return false;
            url = m[1];
            return true;
        },
        std::chrono::seconds(20));
    return url;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The numbers of the QR codes the simulator handed out, in order.
std::vector<int> codes_served(const std::string& sim_output) {
    static const std::regex served(R"(GET /api/default/auth/qr 200 \(code (\d+)\))");
    std::vector<int> out;
    for (auto it = std::sregex_iterator(sim_output.begin(), sim_output.end(), served); it != std::sregex_iterator();
         ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

// The number in a simulator's QR text "2@{seed},{n},Dorvane-Gateway-Simulator".
std::optional<int> code_number(const std::string& text) {
    static const std::regex code(R"(^2@[^,]+,(\d+),Dorvane-Gateway-Simulator$)");
    std::smatch m;
    if (!std::regex_match(text, m, code)) return std::nullopt;
    return std::stoi(m[1]);
}

// An X server for the test alone; its display number once it is ready.
class VirtualScreen {
public:
    explicit VirtualScreen(const std::filesystem::path& dir) : out_(dir / "xvfb.txt") {
        xvfb_.emplace("/usr/bin/Xvfb",
                      std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                      std::map<std::string, std::string>{}, out_, dir / "xvfb.err");
        wait_until(
            [&] {
                const std::string text = read_file(out_);
                if (text.find('\n') == std::string::npos) return false;
                display_ = ":" + text.substr(0, text.find('\n'));
                return true;
            },
            std::chrono::seconds(20));
    }
    ~VirtualScreen() {
        if (xvfb_) xvfb_->terminate(std::chrono::seconds(5));
    }
    const std::string& display() const { return display_; }

private:
    std::filesystem::path out_;
    std::optional<Program> xvfb_;
    std::string display_;
};

// What the screen shows, read as a phone reads a QR code on it.
std::optional<std::string> code_on_screen(const std::filesystem::path& dir) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    const auto file = dir / "screen.png";
    if (!screen->grabWindow(0).toImage().save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
    return decode_qr_file(file);
}

TEST(SessionEndToEnd, TheQrCodeOnScreenIsTheGatewaysNewestUntilThePhoneLinks) {
    TempDir dir;
    std::filesystem::create_directories(dir / "home");
    VirtualScreen x(dir.path());
    ASSERT_FALSE(x.display().empty()) << read_file(dir / "xvfb.err");
    // This process looks at the same screen.
    qputenv("DISPLAY", QByteArray::fromStdString(x.display()));
    static int argc = 3;
    static char name[] = "session_e2e_test";
    static char option[] = "-platform";
    static char platform[] = "xcb";
    static char* argv[] = {name, option, platform, nullptr};
    static QGuiApplication* app_for_screens = new QGuiApplication(argc, argv);
    ASSERT_NE(app_for_screens, nullptr);

    // The codes change every 4 s and nobody scans: the window's checks, 10 s
    // apart, each fetch a newer one than the last.
    const std::string key = random_key();
    Program sim(kBinaries + "/dorvane-gateway-sim",
                {"--port", "0", "--api-key", key, "--outbox", (dir / "outbox").string(), "--start-delay", "0.2",
                 "--qr-rotate", "4", "--no-link"},
                {});
    const std::string base_url = listening_url(sim);
    ASSERT_FALSE(base_url.empty()) << sim.output();

    EnvGuard all_users("ALLUSERSPROFILE", dir.path().string());
    EnvGuard home("HOME", (dir / "home").string());
    {
        configuration::Config c;
        c.set({"whatsapp", "api_key"}, key);
        c.set({"whatsapp", "session"}, "default");
        c.set({"whatsapp", "base_url"}, base_url);
        c.set({"directory", "watch_directories"}, (dir / "watched").string());
    }
    std::filesystem::create_directories(dir / "watched");
    const auto log_file = dir / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now());
    auto log_text = [&] { return read_file(log_file); };
    Program app(kBinaries + "/dorvane", {},
                {{"ALLUSERSPROFILE", dir.path().string()},
                 {"HOME", (dir / "home").string()},
                 {"DISPLAY", x.display()},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"DORVANE_LOCK_DIR", dir.path().string()}});
    ASSERT_TRUE(app.started());

    // Two checks have fetched two different codes; the screen shows the
    // newest one the gateway handed out.
    std::optional<int> first_painted;
    std::optional<int> painted;
    const auto first_served_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto served = codes_served(sim.output());
            if (served.empty()) return false;
            const auto text = code_on_screen(dir.path());
            painted = text ? code_number(*text) : std::nullopt;
            if (painted && !first_painted) first_painted = painted;
            return painted && served.size() >= 2 && served.back() != served.front() && *painted == served.back();
        },
        std::chrono::seconds(60)))
        << "painted " << (painted ? std::to_string(*painted) : "nothing") << ", served "
        << ::testing::PrintToString(codes_served(sim.output())) << "\n"
        << log_text();
    EXPECT_NE(*painted, *first_painted);
    RecordProperty("seconds_until_the_second_code_was_on_screen",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                                     first_served_at)
                                        .count()));

    // The phone scans: the next check finds the session working, the code
    // leaves the screen and the watcher starts.
    httplib::Client control(base_url.substr(0, base_url.size() - 5));
    control.set_default_headers({{"X-Api-Key", key}});
    const auto linked = control.Post("/sim/link", "", "");
    ASSERT_TRUE(linked);
    ASSERT_EQ(linked->status, 200);
    ASSERT_TRUE(wait_until(
        [&] { return log_text().find("👀 Watching directory: " + (dir / "watched").string()) != std::string::npos; },
        std::chrono::seconds(30)))
        << log_text();
    EXPECT_TRUE(wait_until([&] { return !code_on_screen(dir.path()); }, std::chrono::seconds(10)));

    // The gateway restarts (the session STOPPED): seen within the 15 s look
    // and started again with the session's own start request.
    const auto lost = control.Post("/sim/lose", "", "");
    ASSERT_TRUE(lost);
    const std::size_t starts = count_of(sim.output(), "POST /api/sessions/default/start 201");
    const auto lost_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return count_of(sim.output(), "POST /api/sessions/default/start 201") > starts; },
                           std::chrono::seconds(30)))
        << sim.output();
    const auto restarted_after = std::chrono::steady_clock::now() - lost_at;
    EXPECT_LT(restarted_after, std::chrono::seconds(20));
    RecordProperty("seconds_from_the_gateway_restart_to_the_session_start",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(restarted_after).count()));
    EXPECT_EQ(sim.output().find("POST /api/sessions/start"), std::string::npos) << "the deprecated upsert";
    // Its 404 before the first start was no error.
    EXPECT_EQ(log_text().find("Error retrieving session status"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("The gateway has no session 'default'; starting it."), std::string::npos);

    EXPECT_EQ(app.terminate(), 0) << app.output();
}

}  // namespace
}  // namespace dorvane::testing
