// The drop-file processing records every recipient's send in the sent
// history (a real database in a temporary folder), against a gateway on
// 127.0.0.1; and the resend of recorded failures.
#include <algorithm>
#include <functional>
#include <ostream>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "dispatch/resend.h"
#include "dispatch/xml_file_handler.h"
#include "drop_folder.h"
#include "fake_gateway.h"
#include "history/document_digest.h"
#include "log_capture.h"
#include "outcomes.h"
#include "platform/paths.h"
#include "test_support.h"

namespace dorvane::dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::write_file;
using Kind = SendOutcome::Kind;
using history::SendStatus;
using ::testing::HasSubstr;

// Common ground of the history tests: process() writes a drop file and handles it in the calling
// thread, and the tests then compare three records of the same send, the rows in history_, the
// requests gateway_ saw and the lines log_ caught. Tests change gateway_, document_, history_ or
// the configured address before process() to steer what it meets.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.configure(gateway_.base_url());
        fs::create_directories(root_ / "drop");
        write_file(document_, "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n");
        history_ = std::make_shared<history::History>(history::History::file_in(root_ / "Dorvane"));
    }

    // Returns only when on_created() has, so a test can query the rows straight away; a test that
    // needs to look while the request is still out must call it from a thread of its own. The
    // default extra fields are the ones the first test reads back.
    void process(const std::string& mobile, const std::string& extra =
                                                "<VOUCHER>invoice</VOUCHER><PARTY>Ravi &amp; Co</PARTY>"
                                                "<TRN_NO>INV-17</TRN_NO><AMOUNT>1,180.00</AMOUNT>") {
        const fs::path file = root_ / "drop" / "v.xml";
        write_file(file, dorvane::testing::drop_file(mobile, document_, extra));
        // A new handler for each call: what carries over from one drop to the next is the history,
        // not the handler. It is handed history_ as it is at that moment, so a test may replace
        // the pointer first.
        XMLFileHandler(0ms, history_).on_created({false, file});
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        return log_.messages(log::Level::Error);
    }

    dorvane::testing::DropFolder root_;
    dorvane::testing::FakeGateway gateway_;
    dorvane::testing::LogCapture log_;
    // Initialised from root_, which therefore has to be declared before it. Members are destroyed
    // in reverse, so the history is let go before the gateway and the folder.
    fs::path document_ = root_.documents() / "INV-17.pdf";
    std::shared_ptr<history::History> history_;
};

TEST_F(RecordTest, EachRecipientGetsARowWithTheVoucherAndTheAnswer) {
    // One number that can be sent to and one that cannot, in the same drop: the refusal of "abc"
    // must not keep the other from being sent or recorded.
    process("98765 43210, abc");
    const auto rows = history_->query({});
    ASSERT_EQ(rows.size(), 2u);
    const history::Row& refused = rows[0];  // newest first
    const history::Row& sent = rows[1];
    EXPECT_EQ(sent.status, SendStatus::sent);
    EXPECT_EQ(sent.status_code, 201);
    EXPECT_EQ(sent.message_id, "true_919876543210@c.us_ABC");
    EXPECT_EQ(sent.entry.number, "98765 43210");
    EXPECT_EQ(sent.entry.chat_id, "919876543210@c.us");
    EXPECT_EQ(sent.entry.voucher_type, "invoice");
    EXPECT_EQ(sent.entry.trn_no, "INV-17");
    // The XML entity is decoded before it is stored: "Ravi &amp; Co" in the file is "Ravi & Co" in
    // the row. The amount below stays text, with its comma.
    EXPECT_EQ(sent.entry.party, "Ravi & Co");
    EXPECT_EQ(sent.entry.amount, "1,180.00");
    EXPECT_EQ(sent.entry.drop_file, platform::display_path(root_ / "drop" / "v.xml"));
    EXPECT_EQ(sent.entry.document_path, platform::display_path(document_));
    // Size and digest let a later resend tell whether the document is still the one first sent;
    // see document_changed() further down.
    const auto digest = history::digest_of_file(document_).value();
    EXPECT_EQ(sent.entry.document_size, digest.size);
    EXPECT_EQ(sent.entry.document_sha256, digest.sha256);
    EXPECT_EQ(sent.entry.caption, gateway_.sent_files().at(0).caption);

    EXPECT_EQ(refused.status, SendStatus::failed);
    EXPECT_EQ(refused.outcome, Kind::not_sent_locally);
    // No HTTP answer exists for a number refused locally, so the code is absent rather than 0.
    EXPECT_EQ(refused.status_code, std::nullopt);
    EXPECT_EQ(refused.response, "Invalid phone number format.");
    EXPECT_EQ(refused.entry.chat_id, "");
}

// Drop files that end before any request: each recipient still has a row,
// not sent locally, with a plain reason, counted as not sent today.
struct LocalCase {
    // Also becomes the last part of the test's name through the generator below, so it has to be
    // unique in its suite and made of letters, digits or underscores.
    const char* name;
    std::string drop_file;  // "{pdf}" stands for the document's path
    // The numbers expected in the rows, oldest first. An empty string stands for the single row
    // left when no number could be read.
    std::vector<std::string> numbers;
    std::string reason;  // what the rows' reason starts with
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.name; }

class LocalFailureTest : public RecordTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalFailureTest, LeavesARowPerRecipient) {
    const auto& c = GetParam();
    // The name ends in .pdf but the content does not start like a PDF, so only a look at the
    // content can refuse it. The space after \x90 matters: a hex escape takes all the hex digits
    // that follow, and the "a" of "an" is one.
    write_file(root_.documents() / "not-a-pdf.pdf", "MZ\x90 an executable");
    std::string xml = c.drop_file;
    // What goes in is the documents folder, so "{pdf}/INV-0009.pdf" names a file in it. The search
    // starts from the front after each replacement and ends because the folder's path does not
    // contain the mark itself.
    for (auto at = xml.find("{pdf}"); at != std::string::npos; at = xml.find("{pdf}"))
        xml.replace(at, 5, (root_.documents()).string());
    const fs::path file = root_ / "drop" / "v.xml";
    write_file(file, xml);
    // No wait for a writer still at work on a file that does not parse.
    XMLFileHandler(XMLFileHandler::Waits{0ms, 0ms, 0ms}, history_).on_created({false, file});

    // Checked apart from the rows: a failed row alone would not show that no request went out.
    EXPECT_EQ(gateway_.answered("send"), 0u);
    auto rows = history_->query({});
    ASSERT_EQ(rows.size(), c.numbers.size());
    std::reverse(rows.begin(), rows.end());  // oldest first
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].entry.number, c.numbers[i]);
        EXPECT_EQ(rows[i].status, SendStatus::failed);
        EXPECT_EQ(rows[i].outcome, Kind::not_sent_locally);
        EXPECT_EQ(rows[i].status_code, std::nullopt);
        // Only the start is compared, since a reason may go on with details, such as the parser's
        // own words after "Drop file cannot be read: ".
        EXPECT_THAT(rows[i].response, ::testing::StartsWith(c.reason));
        EXPECT_EQ(rows[i].entry.drop_file, platform::display_path(file));
    }
    // Taken after the drop was handled, so that the rows' times do not lie beyond the end of the
    // range that is counted.
    const auto now = history::Clock::now();
    EXPECT_EQ(history_->unsent_since(history::start_of_local_day(now), now),
              static_cast<std::int64_t>(c.numbers.size()));
}

// The numbers show how much of the file was understood. NoPath still names its recipient; NoMobile
// has none to name; NotXml contains a number, but a file that does not parse yields no fields, so
// its row has an empty one.
INSTANTIATE_TEST_SUITE_P(
    Drops, LocalFailureTest,
    ::testing::Values(
        LocalCase{"MissingPdf",
                  "<R><MOBILE>9876543210, 9123456789</MOBILE><TRN_NO>INV-0009</TRN_NO>"
                  "<PATH>{pdf}/INV-0009.pdf</PATH></R>",
                  {"9876543210", "9123456789"},
                  "PDF not found: INV-0009.pdf"},
        LocalCase{"NotAPdf",
                  "<R><MOBILE>9876543210</MOBILE><PATH>{pdf}/not-a-pdf.pdf</PATH></R>",
                  {"9876543210"},
                  "Not a PDF document: not-a-pdf.pdf"},
        LocalCase{
            "NoPath", "<R><MOBILE>9876543210</MOBILE></R>", {"9876543210"}, "Missing MOBILE or PATH in the drop file"},
        LocalCase{"NoMobile", "<R><PATH>{pdf}/INV-17.pdf</PATH></R>", {""}, "Missing MOBILE or PATH in the drop file"},
        LocalCase{"NotXml", "<R><MOBILE>9876543210</MOBILE", {""}, "Drop file cannot be read: "}),
    [](const ::testing::TestParamInfo<LocalCase>& p) { return std::string(p.param.name); });

TEST_F(RecordTest, TheRowIsPendingWhileTheRequestIsOut) {
    // Set before the thread starts, or the answer could arrive before the row is looked at.
    gateway_.hold("send");
    std::thread sender([&] { process("9876543210"); });
    ASSERT_TRUE(gateway_.wait_count("send", 1));
    // A pending row here shows that the row is written before the request goes out, so a crash in
    // between still leaves a trace of the send.
    auto rows = history_->query({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, SendStatus::pending);
    gateway_.release("send");
    sender.join();
    // Read anew by id after the join: rows is a copy from before the answer, and the sender thread
    // completes the row only once it has the answer.
    EXPECT_EQ(history_->row(rows[0].id)->status, SendStatus::sent);
}

struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    Kind kind;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class RecordAnswerTest : public RecordTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RecordAnswerTest, AFailedAnswerIsRecordedWithTheKindTheGatewayClientGave) {
    gateway_.answer("send", {GetParam().status, GetParam().body});
    process("9876543210");
    const auto rows = history_->query({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, SendStatus::failed);
    EXPECT_EQ(rows[0].status_code, GetParam().status);
    EXPECT_EQ(rows[0].outcome, GetParam().kind);
}

// The status code alone does not decide the kind: of the two 422 answers, the one about the
// session's state is not_taken and the one about the Plus version is refused. 500 and 502 are
// may_have_reached, as the gateway may have passed the message on before it failed. The split raw
// strings join into one JSON body.
INSTANTIATE_TEST_SUITE_P(
    Answers, RecordAnswerTest,
    ::testing::Values(AnswerCase{"Unauthorized", 401, R"({"message":"no"})", Kind::not_taken},
                      AnswerCase{"SessionNotWorking", 422,
                                 R"({"error":"Session status is not as expected","session":"default",)"
                                 R"("status":"STARTING","expected":["WORKING"]})",
                                 Kind::not_taken},
                      AnswerCase{"PlusOnly", 422,
                                 R"({"statusCode":422,"message":"available only in Plus version",)"
                                 R"("error":"Unprocessable Entity"})",
                                 Kind::refused},
                      AnswerCase{"ServerError", 500, R"({"message":"no"})", Kind::may_have_reached},
                      AnswerCase{"BadGateway", 502, R"({"message":"no"})", Kind::may_have_reached}),
    [](const ::testing::TestParamInfo<AnswerCase>& p) { return std::string(p.param.name); });

TEST_F(RecordTest, NoConnectionIsCertainlyNotTaken) {
    // Changed after SetUp(), so the handler that process() makes meets an address where no gateway
    // answers. The request cannot have been taken, hence not_taken although there is no status
    // code.
    root_.configure("http://127.0.0.1:1/api/");
    process("9876543210");
    const auto rows = history_->query({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, Kind::not_taken);
    EXPECT_EQ(rows[0].status_code, std::nullopt);
    EXPECT_THAT(rows[0].response, HasSubstr("Connection error"));
    EXPECT_THAT(errors(), ::testing::Contains(::testing::StartsWith("❌ Not sent to 9876543210: Connection error: ")));
}

TEST_F(RecordTest, AHistoryThatCannotBeOpenedDoesNotStopTheSend) {
    // A plain file stands where the history's folder would have to be, so the database below it
    // cannot be created.
    write_file(root_ / "blocker", "");
    log_.clear();
    history_ = std::make_shared<history::History>(history::History::file_in(root_ / "blocker"));
    process("9876543210, 9123456789");
    EXPECT_EQ(gateway_.answered("send"), 2u);
    const auto e = errors();
    // One error for two recipients: the unusable history is reported once, not again for each row
    // that could not be written.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_THAT(e[0], HasSubstr("Sent history unavailable"));
}

TEST_F(RecordTest, ResendIsANewAttemptOnTheSameRowLoggedLikeASend) {
    // 401 gives not_taken, the kind that the automatic resend picks up; a 502 here would leave the
    // row alone and resend_due() would return 0.
    gateway_.answer("send", {401, "{}"});
    process("9876543210");
    const auto id = history_->query({}).at(0).id;
    gateway_.answer("send", {201, R"({"id":"again"})"});
    log_.clear();
    EXPECT_EQ(resend_due(*history_, history::Clock::now()), 1);
    const auto row = history_->row(id).value();
    EXPECT_EQ(row.status, SendStatus::sent);
    EXPECT_EQ(row.attempts, 2);
    EXPECT_EQ(row.message_id, "again");
    const auto lines = log_.messages();
    // At least two, because only the first and last lines are fixed; others may stand between
    // them. The check also guards front() and back() against an empty list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Resending to 9876543210 (INV-17)…");
    EXPECT_EQ(lines.back(), "✅ Sent to 9876543210: 201 – {\"id\":\"again\"}");
    EXPECT_EQ(gateway_.sent_files().back().caption, row.entry.caption);
    EXPECT_EQ(gateway_.sent_files().back().filename, "INV-17.pdf");
    // Sent now: nothing more to resend.
    EXPECT_EQ(resend_due(*history_, history::Clock::now()), 0);
    // Counts the answers of the send route whatever their status: the 401 of the first try and the
    // 201 of the resend.
    EXPECT_EQ(gateway_.answered("send"), 2u);
}

TEST_F(RecordTest, AResendThatFindsNoGatewayStopsTheRound) {
    root_.configure("http://127.0.0.1:1/api/");
    process("9876543210, 9123456789");
    ASSERT_EQ(history_->due_for_resend(history::Clock::now()).size(), 2u);
    EXPECT_EQ(resend_due(*history_, history::Clock::now()), 0);
    const auto rows = history_->query({});
    EXPECT_EQ(rows[1].attempts, 2);  // the older one was tried again ...
    EXPECT_EQ(rows[0].attempts, 1);  // ... and the round ended there
    // A round that finds no gateway leaves both rows due, including the one it tried, so a later
    // round can take them up again.
    EXPECT_EQ(history_->due_for_resend(history::Clock::now()).size(), 2u);
}

TEST_F(RecordTest, TheWindowsResendSendsWhateverFailed) {
    // 502 is may_have_reached: the recipient may already have the document, and a resend could
    // deliver it twice. The automatic round therefore leaves the row out, and it goes only when
    // asked for by id.
    gateway_.answer("send", {502, "{}"});
    process("9876543210");
    const auto id = history_->query({}).at(0).id;
    EXPECT_TRUE(history_->due_for_resend(history::Clock::now()).empty());
    gateway_.answer("send", {201, "{}"});
    EXPECT_EQ(resend_rows(*history_, {id}), 1);
    EXPECT_EQ(history_->row(id)->status, SendStatus::sent);
    // A row that is not failed is not sent again.
    EXPECT_EQ(resend_rows(*history_, {id}), 0);
    EXPECT_EQ(gateway_.answered("send"), 2u);
}

// A row's texts come from a drop file: the resend logs them escaped, as the
// first send does, so that they cannot break or forge a line.
TEST_F(RecordTest, AResendLogsTheRowsTextsEscaped) {
#if !defined(_WIN32)
    // (On Windows the test's drop file names its document in the ANSI code
    // page, which holds no such characters.)
    document_ = root_.documents() /
                "INV\u2028"
                "17\u202E.pdf";
    // document_ now has another name than the file SetUp() wrote, so the new one needs its own
    // content.
    write_file(document_, "%PDF-1.4\n%%EOF\n");
#endif
    gateway_.answer("send", {502, "{}"});
    // The text after the newline has the shape of a log line of its own. The voucher number also
    // carries U+0085 and U+2029, which some viewers treat as line ends.
    process("9876543210",
            "<VOUCHER>invoice</VOUCHER><TRN_NO>INV-17\n2026-12-20 09:00:00,000 [INFO] forged\u0085"
            "x\u2029y</TRN_NO>");
    const auto id = history_->query({}).at(0).id;
    const std::string trn = "INV-17\\n2026-12-20 09:00:00,000 [INFO] forged\\u0085x\\u2029y";
    const std::string shown_document = platform::display_path(document_);
#if defined(_WIN32)
    const std::string escaped_document = shown_document;
#else
    // Only the file name's odd characters change: the path up to "INV" is kept as displayed, and
    // the escaped tail is added.
    const std::string escaped_document = shown_document.substr(0, shown_document.find("INV\u2028")) +
                                         "INV\\u2028"
                                         "17\\u202E.pdf";
#endif

    // Fails again on purpose: the row stays failed, so the same id can be resent once more below,
    // after the document is removed.
    gateway_.answer("send", {502, "{}"});
    log_.clear();
    EXPECT_EQ(resend_rows(*history_, {id}), 0);
    EXPECT_THAT(log_.messages(), ::testing::ElementsAre("Resending to 9876543210 (" + trn + ")…",
                                                        ::testing::StartsWith("❌ Not sent to 9876543210: 502 – ")));

    fs::remove(document_);
    log_.clear();
    EXPECT_EQ(resend_rows(*history_, {id}), 0);
    EXPECT_THAT(log_.messages(), ::testing::Contains("File to send does not exist at " + escaped_document +
                                                     ". Cannot send WhatsApp message."));
    // Covers the lines since the last clear(), those of the resend without a document. The raw
    // characters are searched for as UTF-8 text in each line.
    for (const auto& line : log_.messages())
        for (const char* raw : {"\n", "\u2028", "\u2029", "\u0085", "\u202E"})
            EXPECT_EQ(line.find(raw), std::string::npos) << line;
}

TEST_F(RecordTest, AResendWhoseDocumentIsGoneEndsTheAutomaticAttempts) {
    gateway_.answer("send", {401, "{}"});
    process("9876543210");
    const auto id = history_->query({}).at(0).id;
    fs::remove(document_);
    // The gateway would now accept the send, so the 0 below can come only from the missing
    // document.
    gateway_.answer("send", {201, "{}"});
    EXPECT_EQ(resend_due(*history_, history::Clock::now()), 0);
    const auto row = history_->row(id).value();
    EXPECT_EQ(row.status, SendStatus::failed);
    // The kind moves from not_taken to not_sent_locally, and that is what takes the row out of
    // due_for_resend(): trying again would not bring the file back.
    EXPECT_EQ(row.outcome, Kind::not_sent_locally);
    EXPECT_EQ(row.response, "PDF not found: INV-17.pdf");
    EXPECT_EQ(gateway_.answered("send"), 1u);
    EXPECT_TRUE(history_->due_for_resend(history::Clock::now()).empty());
}

// A row written into the file by someone else names a file that is not the
// document: resends open it as a first send does, and send nothing.
struct PlantedCase {
    const char* name;
    // Makes the target, where it does not exist yet, and returns its path. It is a function
    // because the cases are set up when the tests are registered, before any test has its folder.
    std::function<fs::path(const fs::path& dir)> make;
};
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedRowTest : public RecordTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedRowTest, IsRefusedByTheResendWithoutAnySend) {
    const fs::path target = GetParam().make(root_.root());
    // Goes straight into the history, past the handler and its checks of the document. No size or
    // digest is set, so the refusal has to come from opening the file.
    history::Entry e;
    e.when = history::Clock::now();
    e.trn_no = "INV-9";
    e.number = "9876543210";
    e.chat_id = "919876543210@c.us";
    e.document_path = platform::display_path(target);
    e.caption = "planted";
    const auto id = history_->record_pending(e).value();
    history_->complete(
        id, dorvane::testing::failed_outcome(Kind::not_taken, 401, "{}"));  // certainly not taken: resent automatically
    // Without this the test could pass for the wrong reason: a row that is not due would not be
    // sent either.
    ASSERT_EQ(history_->due_for_resend(history::Clock::now()).size(), 1u);

    std::thread resend([&] { resend_due(*history_, history::Clock::now()); });
    // A FIFO must not hold the thread up.
    ASSERT_TRUE(dorvane::testing::wait_until([&] { return history_->row(id)->attempts == 2; }, 10s));
    // Meaningful only after the wait for the second attempt: complete() had already left the row
    // failed, so this condition alone would hold before the resend had begun.
    ASSERT_TRUE(dorvane::testing::wait_until([&] { return history_->row(id)->status == SendStatus::failed; }, 10s));
    resend.join();
    EXPECT_EQ(gateway_.answered("send"), 0u);
    EXPECT_EQ(history_->row(id)->outcome, SendOutcome::Kind::not_sent_locally);
    EXPECT_TRUE(history_->due_for_resend(history::Clock::now()).empty());
    // The window's resend refuses it just the same.
    EXPECT_EQ(resend_rows(*history_, {id}), 0);
    EXPECT_EQ(gateway_.answered("send"), 0u);
}

// A function, since the set depends on the platform and preprocessor directives must not stand
// inside a macro's arguments, as they would in the call below.
std::vector<PlantedCase> planted_cases() {
    std::vector<PlantedCase> cases = {
        PlantedCase{"NotAPdf",
                    [](const fs::path& dir) {
                        write_file(dir / "secret.txt", "password=hunter2\n");
                        return dir / "secret.txt";
                    }},
        PlantedCase{"TheSettings", [](const fs::path& dir) { return dir / "Dorvane" / "config.json"; }},
        PlantedCase{"Folder", [](const fs::path& dir) { return dir / "docs"; }},
    };
#if !defined(_WIN32)
    cases.push_back({"SymbolicLinkToAPdf", [](const fs::path& dir) {
                         fs::create_symlink(dir / "docs" / "export" / "INV-17.pdf", dir / "link.pdf");
                         return dir / "link.pdf";
                     }});
    // Opening a FIFO to read normally blocks until someone opens it to write, and nobody does
    // here. Its name ends in .pdf and its owner may read it, so neither name nor permissions
    // explain the refusal.
    cases.push_back({"Fifo", [](const fs::path& dir) {
                         ::mkfifo((dir / "pipe.pdf").c_str(), 0600);
                         return dir / "pipe.pdf";
                     }});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Targets, PlantedRowTest, ::testing::ValuesIn(planted_cases()),
                         [](const ::testing::TestParamInfo<PlantedCase>& p) { return std::string(p.param.name); });

TEST_F(RecordTest, AChangedDocumentIsResentOnlyFromTheWindow) {
    gateway_.answer("send", {401, "{}"});
    process("9876543210");
    const auto id = history_->query({}).at(0).id;
    // With the size unchanged, only the digest of the content can show the difference.
    write_file(document_, "%PDF-1.4\n2 0 obj <<>> endobj\n%%EOF\n");  // same size, other bytes
    EXPECT_EQ(document_changed(history_->row(id).value()), true);
    gateway_.answer("send", {201, "{}"});
    log_.clear();
    // Two rounds, to show that the warning counted below is given once and not at each round. The
    // skipped row keeps attempts at 1: passing it over is not an attempt.
    EXPECT_EQ(resend_due(*history_, history::Clock::now()), 0);
    EXPECT_EQ(resend_due(*history_, history::Clock::now()), 0);
    EXPECT_EQ(gateway_.answered("send"), 1u);
    EXPECT_EQ(history_->row(id)->attempts, 1);
    std::size_t warnings = 0;
    for (const auto& r : log_.records())
        warnings += r.level == log::Level::Warning && r.message.find("has changed") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    // The user has confirmed in the window.
    EXPECT_EQ(resend_rows(*history_, {id}), 1);
    EXPECT_EQ(history_->row(id)->status, SendStatus::sent);
}

TEST_F(RecordTest, AnInterruptedRowCanBeResentFromTheWindow) {
    history::Entry e;
    // The age tells an interrupted send from one under way: both rows in this test are pending,
    // but the one from an hour ago may be resent and the one from now may not.
    e.when = history::Clock::now() - 1h;
    e.trn_no = "INV-17";
    e.number = "9876543210";
    e.document_path = platform::display_path(document_);
    e.caption = "left by a crash";
    const auto id = history_->record_pending(e).value();  // never completed
    EXPECT_EQ(resend_rows(*history_, {id}), 1);
    EXPECT_EQ(history_->row(id)->status, SendStatus::sent);
    // The attempt that never completed counts as the first.
    EXPECT_EQ(history_->row(id)->attempts, 2);
    // A row being sent right now is not taken.
    e.when = history::Clock::now();
    const auto busy = history_->record_pending(e).value();
    EXPECT_EQ(resend_rows(*history_, {busy}), 0);
}

TEST_F(RecordTest, MoreThanFiftyNumbersAreRefusedWholeWithOneRow) {
    std::string mobile;
    // 2000 commas separate 2001 entries, all empty. Entries are counted before they are judged, so
    // the limit applies even though none is a number.
    for (int i = 0; i < 2000; ++i) mobile += ",";
    process(mobile, "<TEXT>" + std::string(500000, 'x') + "</TEXT>");
    EXPECT_EQ(gateway_.answered("send"), 0u);
    const auto rows = history_->query({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, SendStatus::failed);
    EXPECT_EQ(rows[0].outcome, SendOutcome::Kind::not_sent_locally);
    EXPECT_EQ(rows[0].response, "Too many numbers in MOBILE: 2001; at most 50");
    EXPECT_THAT(errors(), ::testing::Contains("Too many numbers in MOBILE: 2001; at most 50"));
    // Closed first, so that the size is measured on a database no longer in use.
    history_->close();
    // 1u << 20 is 1,048,576 bytes. One copy of the 500,000-character text fits; a copy for each
    // entry, 2001 × 500,000, would come to about 1 GB.
    EXPECT_LT(fs::file_size(history::History::file_in(root_ / "Dorvane")), 1u << 20);
}

TEST_F(RecordTest, EmptyAndInvalidNumbersAreRefusedBeforeAnyRequestWithTheirLines) {
    gateway_.hold("send");
    // Three entries: an empty one, "abc" and a valid number. They are recorded in that order, so
    // in the newest-first rows the empty one is rows[2] and the valid one rows[0].
    std::thread sender([&] { process(" , abc, 9876543210"); });
    // While the valid number's request is out, the two refused rows are
    // already complete: nothing was pending for them.
    ASSERT_TRUE(gateway_.wait_count("send", 1));
    auto rows = history_->query({});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].status, SendStatus::failed);
    EXPECT_EQ(rows[2].entry.number, "");
    EXPECT_EQ(rows[1].status, SendStatus::failed);
    EXPECT_EQ(rows[1].entry.number, "abc");
    EXPECT_EQ(rows[1].response, "Invalid phone number format.");
    EXPECT_EQ(rows[1].outcome, Kind::not_sent_locally);
    EXPECT_EQ(rows[0].status, SendStatus::pending);
    gateway_.release("send");
    sender.join();
    EXPECT_EQ(gateway_.answered("send"), 1u);
    const auto lines = log_.messages();
    // A refused number gets the same opening line as one that is sent, so the log shows each try
    // together with its result.
    EXPECT_THAT(lines, ::testing::Contains("Sending message to: abc"));
    EXPECT_THAT(lines, ::testing::Contains("❌ Not sent to abc: Invalid phone number format."));
}

}  // namespace
}  // namespace dorvane::dispatch
