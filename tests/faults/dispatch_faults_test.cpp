// The folder watcher and the drop-file processing under faults: a watched
// folder deleted while watched, a drop file still being written when its wait
// ends, and a document that disappears between its check and its read. Real
// inotify, real folders, a gateway on 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/log.h"
#include "dispatch/folder_watcher.h"
#include "loopback_gateway.h"
#include "test_support.h"

namespace dorvane::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::drop_file;
using dorvane::testing::EnvGuard;
using dorvane::testing::LoopbackGateway;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using dorvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kSettle = 200ms;
// Short waits: settle, stop, folder look, writer quiet, writer limit.
const dispatch::WatcherTimings kTimings{kSettle, 5000ms, 100ms, 1000ms, 10000ms};

class DispatchFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::remove_all_handlers();
        log::add_handler(records_);
        fs::create_directories(a_);
        fs::create_directories(b_);
        fs::create_directories(docs_);
        dorvane::testing::write_test_config(root_.path(), gateway_.base_url(), a_.string() + ";" + b_.string());
    }
    void TearDown() override {
        gateway_.release();
        watcher_.stop();
        log::remove_all_handlers();
    }
    void start_watcher() { (void)watcher_.start({{a_.string(), b_.string()}, kTimings}); }
    bool watching() const { return !watcher_.watched().empty(); }

    bool logged(const std::string& prefix) const {
        const auto messages = records_->messages();
        return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.starts_with(prefix); });
    }
    bool wait_logged(const std::string& prefix) const {
        return wait_until([&] { return logged(prefix); }, 20s);
    }
    fs::path pdf(const std::string& name) const {
        const fs::path file = docs_ / (name + ".pdf");
        write_file(file, "%PDF-1.4\n" + name + "\n%%EOF\n");
        return file;
    }
    // A complete drop file written in one go; returns its path.
    fs::path drop(const fs::path& folder, const std::string& name, const std::string& extra = "") {
        const fs::path file = folder / (name + ".xml");
        write_file(file, drop_file("9876543210", pdf(name), "<TEXT>" + name + "</TEXT>" + extra));
        return file;
    }
    std::vector<std::string> captions() const {
        std::vector<std::string> out;
        for (const auto& s : gateway_.sends()) out.push_back(s.caption);
        return out;
    }

    TempDir root_;
    EnvGuard env_{"ALLUSERSPROFILE", root_.path().string()};
    fs::path a_ = root_ / "a";
    fs::path b_ = root_ / "b";
    fs::path docs_ = root_ / "docs";
    LoopbackGateway gateway_;
    std::shared_ptr<log::MemoryHandler> records_ = std::make_shared<log::MemoryHandler>();
    dispatch::FolderWatcher watcher_;
};

TEST_F(DispatchFaultTest, AWatchedFolderDeletedWhileWatchedIsAnErrorAndTheOthersGoOn) {
    start_watcher();
    ASSERT_TRUE(watching());

    fs::remove_all(a_);
    ASSERT_TRUE(wait_logged("Watch directory disappeared: " + a_.string()));
    const auto errors = records_->records();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const log::Record& r) {
        return r.level == log::Level::Error && r.message == "Watch directory disappeared: " + a_.string();
    }));

    drop(b_, "after-delete");
    ASSERT_TRUE(gateway_.wait_received(1, 20s));
    EXPECT_EQ(captions(), std::vector<std::string>{"after-delete"});
    EXPECT_EQ(watcher_.watched(), std::vector<std::string>{b_.string()});

    // A folder made again at the same path is watched again, without a restart.
    fs::create_directories(a_);
    ASSERT_TRUE(wait_logged("Watch directory is back: " + a_.string()));
    drop(a_, "recreated");
    ASSERT_TRUE(gateway_.wait_received(2, 20s));
    EXPECT_EQ(captions(), (std::vector<std::string>{"after-delete", "recreated"}));

    // With every folder gone nothing is watched, and the watcher says so.
    fs::remove_all(a_);
    fs::remove_all(b_);
    ASSERT_TRUE(wait_until([&] { return !watching(); }, 20s));
    fs::create_directories(b_);
    ASSERT_TRUE(wait_until([&] { return watching(); }, 20s));
}

TEST_F(DispatchFaultTest, ADropFileStillBeingWrittenIsReadAgainAndOthersGoOnMeanwhile) {
    start_watcher();
    const fs::path slow = a_ / "slow.xml";
    const std::string text = drop_file("9876543210", pdf("slow"), "<TEXT>slow</TEXT>");
    {
        // 40 bytes, a pause longer than the settle wait, then the rest.
        std::ofstream out(slow, std::ios::binary);
        out << text.substr(0, 40) << std::flush;
        drop(b_, "next");
        ASSERT_TRUE(gateway_.wait_received(1, 20s));
        std::this_thread::sleep_for(3 * kSettle);
        out << text.substr(40) << std::flush;
    }
    ASSERT_TRUE(gateway_.wait_received(2, 20s));
    EXPECT_EQ(captions(), (std::vector<std::string>{"next", "slow"}));
    EXPECT_FALSE(logged("Something went wrong with sending message for "));

    // A broken file that stops changing gets its failure line once.
    write_file(a_ / "broken.xml", "<ENVELOPE><MOBILE>1");
    ASSERT_TRUE(wait_logged("Something went wrong with sending message for " + (a_ / "broken.xml").string() + ": "));
    std::this_thread::sleep_for(1500ms);
    const auto records = records_->records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const log::Record& r) {
                                return r.message.starts_with("Something went wrong with sending message for ");
                            }),
              1);
}

// Sees the drop file closed after reading: the processing has parsed it and
// is about to check the document.
class ReadWatch {
public:
    explicit ReadWatch(const fs::path& folder) : fd_(inotify_init1(IN_CLOEXEC)) {
        inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE);
    }
    ~ReadWatch() { close(fd_); }
    bool wait_closed(const std::string& name, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        alignas(inotify_event) char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                if (ev->len > 0 && name == ev->name) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return false;
    }

private:
    int fd_;
};

TEST_F(DispatchFaultTest, ADocumentThatDisappearsAfterItsCheckWasOpenedThereAndItsSendFails) {
    // The voucher's values make the caption's rendering take a while after
    // the document's check, from a small file: each value is inserted for
    // the placeholder before it and holds many of the next one, so the
    // caption grows to tens of megabytes on the way (and shrinks back when
    // the last one is empty). The document is removed in that gap. A removal
    // that comes too early shows as the missing-document line instead, and
    // the round is tried again with a longer delay (slow machines, sanitizer
    // builds).
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    const std::string extra = "<VOUCHER>invoice</VOUCHER><PARTY>" + repeat("{{TRN_NO}}", 200) + "</PARTY><TRN_NO>" +
                              repeat("{{TRN_DATE}}", 200) + "</TRN_NO><TRN_DATE>" + repeat("{{AMOUNT}}", 200) +
                              "</TRN_DATE><AMOUNT></AMOUNT>";
    start_watcher();
    bool seen = false;
    auto delay = 10ms;
    for (int round = 0; round < 6 && !seen; ++round, delay *= 2) {
        records_->clear();
        const std::string name = "gone" + std::to_string(round);
        const fs::path document = pdf(name);
        const fs::path file = a_ / (name + ".xml");
        ReadWatch read_watch(a_);
        write_file(file, drop_file("9876543210", document, extra));
        ASSERT_TRUE(read_watch.wait_closed(name + ".xml", 20s));
        std::this_thread::sleep_for(delay);
        fs::remove(document);

        // The check opened the document, and the send reads that open file:
        // a removal after the check is a changed document, never a second
        // look at the path.
        const std::string changed = "Document changed while sending: " + document.string();
        const std::string missing = "File to send does not exist at ";
        auto send_failed = [&] {
            const auto messages = records_->messages();
            return std::any_of(messages.begin(), messages.end(),
                               [&](const auto& m) { return m.find(changed) != std::string::npos; });
        };
        ASSERT_TRUE(wait_until([&] { return send_failed() || logged(missing); }, 60s));
        if (send_failed()) {
            seen = true;
            EXPECT_FALSE(logged("Something went wrong with sending message for "));
        }
    }
    EXPECT_TRUE(seen) << "the document was never removed inside the gap";
    EXPECT_EQ(gateway_.received(), 0u);

    drop(b_, "after");
    ASSERT_TRUE(gateway_.wait_received(1, 20s));
    EXPECT_EQ(captions(), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace dorvane::faults
