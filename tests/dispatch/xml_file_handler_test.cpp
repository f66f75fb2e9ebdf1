/*
 * Drives the drop-file handler against a fake gateway and compares the captured log messages and
 * the sends the gateway received with what each voucher should give. A test puts a document and an
 * XML drop file into the fixture's test folder, calls on_created directly and then reads the
 * results from the log capture and the gateway. Rows feed four parameterised tests: ordinary
 * vouchers, faulty XML, files refused for what they are, and the outcome line alone, which needs
 * neither handler nor gateway. Rows name paths by placeholders such as {PATH}, which a test fills
 * in once its folder exists.
 */
#include "dispatch/xml_file_handler.h"

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/log.h"
#include "common/utf8.h"
#include "configuration/config.h"
#include "drop_folder.h"
#include "fake_gateway.h"
#include "log_capture.h"
#include "outcomes.h"
#include "platform/paths.h"
#include "slow_receiver.h"
#include "test_support.h"
#include "util/templates.h"

namespace dorvane::dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Body that the rows expect behind the 201 status, written there as {ANSWER}. It is the same for
// each recipient, so the id in it does not follow the number: a send to 9123456789 is answered
// with it too.
const std::string kAnswer = R"({"id":"true_919876543210@c.us_ABC"})";

// Replaces in place and goes on searching behind the inserted text, so a replacement that itself
// contains the searched text is not replaced again. The searched text must not be empty: an empty
// one is found at each position and the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Caption warnings are remembered outside the fixture, so they are cleared before each
        // test. The quotation row expects its "has no value" line whichever tests ran earlier in
        // the same process.
        util::forget_caption_warnings();
        // Loaded once, as the program's first store would: the store's own
        // lines are not the handler's.
        log_.aside([&] {
            // The settings must name the fake gateway before the Config below is made, as that one
            // loads them. The Config object is dropped at once; only the loading matters.
            root_.configure(gateway_.base_url());
            const configuration::Config settled;
        });
        fs::create_directories(drop_);
        // Begins with a PDF header, since a document that is not a PDF is refused. The second line
        // holds four bytes above 0x7F that are not valid UTF-8, so the sends carry binary data and
        // not just text.
        write_file(document_, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj <<>> endobj\n%%EOF\n");
    }

    // Writes the drop file and hands its creation to the handler.
    fs::path process(const std::string& name, std::string xml) {
        // The PATH written here lies one level below the document, in "sub", while SetUp writes
        // the document to document_. The tests expect the handler to find and send that one.
        replace_all(xml, "{DOC}", (root_.documents() / "sub" / "INV-17.pdf").string());
        const fs::path file = drop_ / name;
        write_file(file, xml);
        // The first member of the event tells whether it is a folder. The sends have ended when
        // the call returns, so a test can read the log and the gateway straight afterwards without
        // waiting.
        handler_.on_created({false, file});
        return file;
    }
    // Log messages of this subsystem ({PATH} and {DOCUMENT} filled in later).
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : log_.messages()) {
            // These messages accompany a send but are no part of the rows' expectations. The rows
            // compare the whole list in order, so one message left in would fail them.
            if (!m.starts_with("Media send response")) out.push_back(m);
        }
        return out;
    }
    std::vector<std::string> sends() const {
        std::vector<std::string> out;
        for (const auto& s : gateway_.sent_files()) out.push_back(s.chat_id + "|" + s.caption);
        return out;
    }

    // The order of the members matters: the folder comes first because drop_ and document_ are
    // computed from it, and it is destroyed last. The handler comes last, so the gateway and the
    // log capture outlive it.
    dorvane::testing::DropFolder root_;
    dorvane::testing::FakeGateway gateway_;
    dorvane::testing::LogCapture log_;
    fs::path drop_ = root_ / "drop";
    fs::path document_ = root_.documents() / "INV-17.pdf";
    // All three waits are zero so that no test pauses. The fourth member, the number check that
    // one test below switches off, keeps its default here.
    XMLFileHandler handler_{XMLFileHandler::Waits{0ms, 0ms, 0ms}};
};

// One voucher with everything it should cause. An empty list of sends means that the gateway must
// receive no document at all, not that sends go unchecked.
struct DropRow {
    const char* name;
    std::string file_name;
    std::string elements;            // inside the voucher element; {DOC} is a PATH below an export folder
    std::vector<std::string> lines;  // {PATH}: the drop file, {DOCUMENT}: the document
    std::vector<std::string> sends;  // chatId|caption
};
// GoogleTest finds this function by argument-dependent lookup and prints the row's name in its
// messages; without it a failure would show the bytes of the struct.
void PrintTo(const DropRow& row, std::ostream* os) { *os << row.name; }

class DropFileTest : public HandlerTest, public ::testing::WithParamInterface<DropRow> {};

TEST_P(DropFileTest, LogsAndSendsAsExpected) {
    const auto& row = GetParam();
    // The fields stand inside VOUCHERS and VOUCHER_DATA here, but inside a single V in the tests
    // further down, so the handler has to find them at either depth.
    const fs::path file =
        process(row.file_name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ENVELOPE><VOUCHERS><VOUCHER_DATA>" +
                                   row.elements + "</VOUCHER_DATA></VOUCHERS></ENVELOPE>\n");
    // The parameter is const and shared, so the placeholders are filled in a copy.
    std::vector<std::string> expected = row.lines;
    for (auto& line : expected) {
        replace_all(line, "{PATH}", platform::display_path(file));
        // The row's PATH ends in sub/INV-17.pdf/../../missing.pdf. The two steps up cancel the
        // file name and "sub", which leaves missing.pdf directly in the documents folder, and the
        // log line must show that shortened form.
        replace_all(line, "{DOCUMENT}", platform::display_path(root_.documents() / "missing.pdf"));
        replace_all(line, "{ANSWER}", kAnswer);
    }
    // Compares the full lists, so an additional, missing or reordered line fails as surely as a
    // wrong one.
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(sends(), row.sends);
}

// Still holds {DOC} when the rows are built; process fills it in. A test that does not go through
// process has to replace it itself.
const std::string kDoc = "<PATH>{DOC}</PATH>";

INSTANTIATE_TEST_SUITE_P(
    Cases, DropFileTest,
    ::testing::Values(
        DropRow{
            "UpperCaseNameAndDefaultInvoiceTemplate",
            "INVOICE.XML",
            "<MOBILE>9876543210</MOBILE><VOUCHER>invoice</VOUCHER><PARTY>Ravi</PARTY>" + kDoc,
            {"🆕 XML File Detected: {PATH}", "Sending message to: 9876543210", "✅ Sent to 9876543210: 201 – {ANSWER}"},
            {"919876543210@c.us|Hi Ravi,\n\nThank you for your purchase!\n\nYour invoice is attached to this message."
             "\n\nIf you have any questions, feel free to contact us.\n\nBest regards,\nAcme Traders"}},
        DropRow{
            "TwoNumbersInListOrder",
            "a.xml",
            "<MOBILE>98765 43210, 91234 56789</MOBILE><TEXT>Your bill</TEXT>" + kDoc,
            {"🆕 XML File Detected: {PATH}", "Sending message to: 98765 43210", "✅ Sent to 98765 43210: 201 – {ANSWER}",
             "Sending message to: 91234 56789", "✅ Sent to 91234 56789: 201 – {ANSWER}"},
            {"919876543210@c.us|Your bill", "919123456789@c.us|Your bill"}},
        DropRow{
            "TrailingCommaGivesARefusedEmptyPiece",
            "a.xml",
            "<MOBILE>9876543210,</MOBILE><TEXT>t</TEXT>" + kDoc,
            {"🆕 XML File Detected: {PATH}", "Sending message to: 9876543210", "✅ Sent to 9876543210: 201 – {ANSWER}",
             "Sending message to: ", "❌ Not sent to : Invalid phone number format."},
            {"919876543210@c.us|t"}},
        DropRow{"SemicolonDoesNotSeparate",
                "a.xml",
                "<MOBILE>9876543210;9123456789</MOBILE>" + kDoc,
                {"🆕 XML File Detected: {PATH}", "Sending message to: 9876543210;9123456789",
                 "❌ Not sent to 9876543210;9123456789: Invalid phone number format."},
                {}},
        DropRow{"OnlyBlanksGiveOneRefusedSend",
                "a.xml",
                "<MOBILE>   </MOBILE>" + kDoc,
                {"🆕 XML File Detected: {PATH}", "Sending message to: ", "❌ Not sent to : Invalid phone number format."},
                {}},
        DropRow{
            "ANumberListedTwiceGetsTwoSends",
            "a.xml",
            "<MOBILE>9876543210,9876543210</MOBILE><TEXT>t</TEXT>" + kDoc,
            {"🆕 XML File Detected: {PATH}", "Sending message to: 9876543210", "✅ Sent to 9876543210: 201 – {ANSWER}",
             "Sending message to: 9876543210", "✅ Sent to 9876543210: 201 – {ANSWER}"},
            {"919876543210@c.us|t", "919876543210@c.us|t"}},
        DropRow{"MissingPathIsSkipped",
                "a.xml",
                "<MOBILE>9876543210</MOBILE>",
                {"🆕 XML File Detected: {PATH}", "Skipping XML file {PATH}: Missing MOBILE or PATH."},
                {}},
        DropRow{"EmptyMobileIsSkipped",
                "a.xml",
                "<MOBILE></MOBILE>" + kDoc,
                {"🆕 XML File Detected: {PATH}", "Skipping XML file {PATH}: Missing MOBILE or PATH."},
                {}},
        DropRow{
            "MissingDocumentIsNotSent",
            "a.xml",
            "<MOBILE>9876543210</MOBILE><PATH>{DOC}/../../missing.pdf</PATH>",
            {"🆕 XML File Detected: {PATH}", "File to send does not exist at {DOCUMENT}. Cannot send WhatsApp message."},
            {}},
        DropRow{"AbsentPartyIsSirOrMadamAndTheQuotationsNamesAreFilled",
                "a.xml",
                "<MOBILE>9876543210</MOBILE><VOUCHER>quotation</VOUCHER><TRN_NO>Q-7</TRN_NO>"
                "<TRN_DATE>01-Jan-2027</TRN_DATE><AMOUNT>4,500.00</AMOUNT>" +
                    kDoc,
                {"🆕 XML File Detected: {PATH}",
                 "Template 'quotation' has no value for {{quotation_link}}; that line was left out.",
                 "Sending message to: 9876543210", "✅ Sent to 9876543210: 201 – {ANSWER}"},
                {"919876543210@c.us|Hi Sir/Madam,\n\nHere is the quotation as requested:\n\n🎉 Quotation #: Q-7\n"
                 "🗓️ Date: 01-Jan-2027\n💰 Total Estimate: 4,500.00\n\nLet us know if you have any questions "
                 "or would like to proceed.\n\nThanks,\nAcme Traders"}},
        DropRow{
            "UnknownTypeFallsBackToText",
            "a.xml",
            "<MOBILE>9876543210</MOBILE><VOUCHER>Invoice</VOUCHER><TEXT> Bill 17 </TEXT>" + kDoc,
            {"🆕 XML File Detected: {PATH}", "Sending message to: 9876543210", "✅ Sent to 9876543210: 201 – {ANSWER}"},
            {"919876543210@c.us| Bill 17 "}},
        DropRow{
            "NoTemplateAndNoTextSendOneBlank",
            "a.xml",
            "<MOBILE>9876543210</MOBILE><TEXT></TEXT>" + kDoc,
            {"🆕 XML File Detected: {PATH}", "Sending message to: 9876543210", "✅ Sent to 9876543210: 201 – {ANSWER}"},
            {"919876543210@c.us| "}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(HandlerTest, IgnoresFoldersAndOtherNamesSilently) {
    fs::create_directory(drop_ / "x.xml");
    // The folder's name ends in ".xml", so only the folder flag can keep it from being handled.
    handler_.on_created({true, drop_ / "x.xml"});
    write_file(drop_ / "a.xml.tmp", "<R/>");
    handler_.on_created({false, drop_ / "a.xml.tmp"});
    // Reads messages() and not lines(), so that no line at all is allowed, not even one that
    // lines() would filter out.
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(HandlerTest, SendsTheDocumentOnceEncodedWithItsFileName) {
    // Two recipients, so the loop below shows that the second send carries the full document again
    // and not a remainder of the first.
    process("a.xml", "<R><V><MOBILE>9876543210,9123456789</MOBILE>" + kDoc + "</V></R>");
    const auto received = gateway_.sent_files();
    ASSERT_EQ(received.size(), 2u);
    for (const auto& s : received) {
        EXPECT_EQ(s.filename, "INV-17.pdf");
        EXPECT_EQ(s.url_prefix, "data:application/pdf;base64,");
        // Base64 writes four characters for each three bytes begun. The 41 bytes written by SetUp
        // give (41 + 2) / 3 = 14 groups, thus 56 characters, and with the 28 of the prefix 84 in
        // total.
        EXPECT_EQ(s.url_size, s.url_prefix.size() + (fs::file_size(document_) + 2) / 3 * 4);
        EXPECT_EQ(s.api_key, "k-123");
        EXPECT_EQ(s.session, "default");
    }
}

TEST_F(HandlerTest, AGatewayFailureIsLoggedAndTheNextNumberIsTried) {
    // This answer holds for both sends. The line expected for the second number therefore shows
    // that a failure does not end the loop over the recipients.
    gateway_.answer("send", {500, "gateway down"});
    process("a.xml", "<R><V><MOBILE>9876543210,9123456789</MOBILE>" + kDoc + "</V></R>");
    EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("❌ Not sent to 9876543210: 500 – ")));
    EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("❌ Not sent to 9123456789: 500 – ")));
}

// A gateway that holds its answer: the send ends at the handler's own send
// time-out, not at the default one.
TEST_F(HandlerTest, ASendTakesTheHandlersGatewayTimeouts) {
    gateway::Timeouts timeouts;
    timeouts.send = 1000ms;
    // With no allowance for the size of the document the limit is exactly the one second above,
    // the figure that the expected log line names.
    timeouts.send_per_64k = 0ms;
    // A handler of its own, because handler_ was built without these timeouts. For the same reason
    // the test cannot use process, which hands the file to handler_, and fills in {DOC} itself.
    const XMLFileHandler handler(XMLFileHandler::Waits{0ms, 0ms, 0ms}, nullptr, {}, timeouts);
    // Must be held before on_created, which does the send within the call; a later hold would find
    // the request already answered.
    gateway_.hold("send");
    const fs::path file = drop_ / "held.xml";
    std::string xml = "<R><V><MOBILE>9876543210</MOBILE>" + kDoc + "</V></R>";
    replace_all(xml, "{DOC}", (root_.documents() / "sub" / "INV-17.pdf").string());
    write_file(file, xml);
    const auto started = std::chrono::steady_clock::now();
    handler.on_created({false, file});
    const auto took = std::chrono::steady_clock::now() - started;
    // Lets the fake gateway finish the request it is still holding, so that the count checked next
    // can reach one.
    gateway_.release("send");
    EXPECT_TRUE(gateway_.wait_count("send", 1));
    // Ten seconds leave a slow machine ample room over the limit of one second, yet still fail if
    // the handler's timeout were ignored and the send hung on.
    EXPECT_LT(took, 10s);
    EXPECT_THAT(lines(), ::testing::Contains("No answer from the gateway for 9876543210 within 1 s; it may still "
                                             "deliver the document."));
}

TEST_F(HandlerTest, AnUnknownVoucherTypeIsNamedOnStandardOutput) {
    ::testing::internal::CaptureStdout();
    // The type differs from the template's name only in its capital letter. The hint goes to
    // standard output alone: the row UnknownTypeFallsBackToText has the same type and expects no
    // such line in the log. The send takes place all the same.
    process("a.xml", "<R><V><MOBILE>9876543210</MOBILE><VOUCHER>Invoice</VOUCHER>" + kDoc + "</V></R>");
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("No template found for voucher type: 'Invoice'\n"));
    EXPECT_EQ(gateway_.sent_files().size(), 1u);
}

TEST_F(HandlerTest, ASavedApiKeyIsUsedForTheVeryNextFile) {
    process("1.xml", "<R><V><MOBILE>9876543210</MOBILE>" + kDoc + "</V></R>");
    // Saved through a separate Config object, and handler_ is neither told nor rebuilt. The
    // handler thus has to take the key anew for each file; one kept since its construction would
    // send k-123 twice.
    configuration::Config().set({"whatsapp", "api_key"}, "k-456");
    process("2.xml", "<R><V><MOBILE>9876543210</MOBILE>" + kDoc + "</V></R>");
    const auto received = gateway_.sent_files();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].api_key, "k-123");
    EXPECT_EQ(received[1].api_key, "k-456");
}

// A caption template edited in config.json by hand while the program runs
// applies from the next drop file, like every other setting.
TEST_F(HandlerTest, ATemplateEditedInTheFileIsUsedForTheVeryNextFile) {
    const std::string voucher = "<R><V><MOBILE>9876543210</MOBILE><VOUCHER>invoice</VOUCHER>" + kDoc + "</V></R>";
    process("1.xml", voucher);
    const fs::path file = root_ / "Dorvane" / "config.json";
    // Parses the file as it stands and changes one value, so the gateway address and the key
    // survive the edit and the second send can still reach the fake gateway.
    configuration::Json tree = configuration::Json::parse(dorvane::testing::read_file(file));
    tree["templates"]["invoice"]["message"] = "Edited for {{PARTY}}";
    write_file(file, tree.dump(4));
    process("2.xml", voucher);
    const auto received = sends();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_THAT(received[0], HasSubstr("Thank you for your purchase!"));
    // The voucher has no PARTY, so the edited placeholder receives the default salutation. This
    // shows that the new text is filled in like the old one and not sent raw.
    EXPECT_EQ(received[1], "919876543210@c.us|Edited for Sir/Madam");
}

TEST_F(HandlerTest, ABusinessNameThatIsNotTextFailsOnlyAFilledInTemplate) {
    // Stores a number where text is expected. The first file takes its caption from TEXT and the
    // second is skipped for its empty MOBILE, so neither needs the name; only the third fills a
    // template and fails on it.
    configuration::Config().set({"company_details", "name"}, 7);
    process("1.xml", "<R><V><MOBILE>9876543210</MOBILE><TEXT>t</TEXT>" + kDoc + "</V></R>");
    process("2.xml", "<R><V><MOBILE></MOBILE>" + kDoc + "</V></R>");
    const fs::path third =
        process("3.xml", "<R><V><MOBILE>9876543210</MOBILE><VOUCHER>invoice</VOUCHER>" + kDoc + "</V></R>");
    EXPECT_EQ(sends(), std::vector<std::string>{"919876543210@c.us|t"});
    EXPECT_THAT(lines(), ::testing::Contains("Skipping XML file " + platform::display_path(drop_ / "2.xml") +
                                             ": Missing MOBILE or PATH."));
    // The third file is processed last, so its failure must be the last line. Only the start is
    // compared, because the reason behind the colon is not fixed here.
    EXPECT_THAT(lines().back(),
                StartsWith("Something went wrong with sending message for " + platform::display_path(third) + ": "));
}

// The document shrinks while it is being sent: that send fails with its own
// text in the failed-send line.
TEST_F(HandlerTest, ADocumentThatChangesWhileItIsSentFailsThatSend) {
    // About 12 MiB (12 << 20 is 12,582,912 bytes, plus the header), so that much of the document
    // is still unsent when the receiver holds up the request and the file is cut.
    write_file(document_, "%PDF-1.4\n" + std::string(12 << 20, 'x'));
    dorvane::testing::SlowReceiver receiver;
    // Sends now go to the slow receiver and not to gateway_; the setting must be saved before
    // process starts the send.
    configuration::Config().set({"whatsapp", "base_url"}, receiver.base() + "/api/");
    // The receiver takes one request: the send's, without a number check.
    handler_ = XMLFileHandler(XMLFileHandler::Waits{0ms, 0ms, 0ms, {.enabled = false}});
    // process does not return before the send ends, so the file has to be shortened from a second
    // thread while the send is under way.
    std::thread change([&] {
        // Gives up after ten seconds if no request arrives, so that the join below cannot wait
        // forever.
        if (!receiver.wait_started(10s)) return;
        // Shortened before go(), so the receiver takes the rest only when the file no longer has
        // the announced length.
        fs::resize_file(document_, 4096);
        receiver.go();
    });
    process("a.xml", "<R><V><MOBILE>9876543210</MOBILE>" + kDoc + "</V></R>");
    // Needed before receiver goes out of scope, since the thread refers to it, and because
    // destroying a thread that is still joinable ends the program.
    change.join();
    EXPECT_THAT(lines(), ::testing::Contains("❌ Not sent to 9876543210: Document changed while sending: " +
                                             platform::display_path(document_)));
    // Fewer bytes arrived than were announced: the request was broken off and not filled up to the
    // promised length.
    EXPECT_LT(receiver.received(), receiver.announced());
}

// The xml is the whole content of the drop file and not just its fields, so a row can stop in the
// middle of an element or add a DOCTYPE.
struct FaultRow {
    const char* name;
    std::string xml;
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FaultyDropFileTest : public HandlerTest, public ::testing::WithParamInterface<FaultRow> {};

// Each fault ends with one ERROR line with the trace, and nothing is sent.
TEST_P(FaultyDropFileTest, LogsTheOuterFailureWithItsTrace) {
    // The target of the external entity in one of the rows. Its content must turn up neither in
    // the log message nor, as nothing is sent, in a caption.
    write_file(root_ / "secret.txt", "TOP-SECRET-CONTENT");
    std::string xml = GetParam().xml;
    replace_all(xml, "{SECRET}", (root_ / "secret.txt").string());
    replace_all(xml, "{FOLDER}", (root_ / "docs").string());
    const fs::path file = process("a.xml", xml);
    const auto records = log_.records();
    // Counts all records, without the filter of lines(): the detection line and one failure. It
    // must stop the test, as the next lines index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "🆕 XML File Detected: " + platform::display_path(file));
    EXPECT_EQ(records[1].level, log::Level::Error);
    EXPECT_THAT(records[1].message,
                StartsWith("Something went wrong with sending message for " + platform::display_path(file) + ": "));
    EXPECT_FALSE(records[1].trace.empty());
    EXPECT_THAT(records[1].message, ::testing::Not(HasSubstr("TOP-SECRET")));
    EXPECT_TRUE(gateway_.sent_files().empty());
}

// The first row never closes PATH and the second breaks off inside MOBILE. The third has a number
// and a document, so it would be sendable but for the entity, which would put the content of
// another file into the caption.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyDropFileTest,
    ::testing::Values(FaultRow{"NotWellFormed", "<R><V><MOBILE>9876543210</MOBILE><PATH>{DOC}</V></R>"},
                      FaultRow{"HalfWritten", "<?xml version=\"1.0\"?>\n<R><V><MOBILE>98765"},
                      FaultRow{"ExternalEntity",
                               "<!DOCTYPE R [<!ENTITY s SYSTEM \"file://{SECRET}\">]><R><V><MOBILE>9876543210"
                               "</MOBILE><TEXT>&s;</TEXT>" +
                                   kDoc + "</V></R>"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(HandlerTest, ADropFileRemovedBeforeItIsReadIsAnOuterFailure) {
    // The file is never written, which stands for one that vanished between its event and the
    // reading. It is still announced first, so the failure is the second record.
    handler_.on_created({false, drop_ / "gone.xml"});
    const auto records = log_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[1].message, StartsWith("Something went wrong with sending message for "));
}

// Files that are not what a drop file or its document must be: each gets its
// own line, nothing is read past what tells, nothing is sent.
struct RefusalRow {
    const char* name;
    std::function<fs::path(const fs::path& root)> make;  // writes the drop file (and what it names); returns it
    std::string line;                                    // {PATH}: the drop file, {ROOT}/: the test folder
};
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class RefusalTest : public HandlerTest, public ::testing::WithParamInterface<RefusalRow> {};

// Inserts the path unchanged, without the "sub" level that process adds, so a refusal concerns
// exactly the named file. Nothing is escaped: the path must hold no & or <.
std::string voucher_for(const fs::path& document) {
    return "<R><V><MOBILE>9876543210</MOBILE><PATH>" + document.string() + "</PATH></V></R>";
}

TEST_P(RefusalTest, GetsItsOwnLineAndNothingIsSent) {
    // The row builds its files only now, because the test folder is new for each test. process is
    // of no use here, since a FIFO or a link cannot be written as XML text.
    const fs::path file = GetParam().make(root_.root());
    handler_.on_created({false, file});
    std::string line = GetParam().line;
    replace_all(line, "{PATH}", platform::display_path(file));
    // The test folder as the product shows it, with its separator.
    replace_all(line, "{ROOT}/", platform::display_path(root_.root() / "."));
    EXPECT_THAT(lines(), ::testing::Contains(line));
    EXPECT_TRUE(gateway_.sent_files().empty());
}

// FIFOs and a link to a device are POSIX files; Windows has neither in a
// folder a test can make (symbolic links need a privilege there).
std::vector<RefusalRow> refusal_rows() {
    std::vector<RefusalRow> rows{
        RefusalRow{"DropFileLargerThanOneMiB",
                   [](const fs::path& root) {
                       const fs::path f = root / "drop" / "big.xml";
                       // 1,048,576 blanks and seven characters of tags, so seven bytes over one
                       // MiB. The XML is well formed, which leaves the size as the only reason to
                       // refuse. The temporary stream closes at the end of the statement, so the
                       // file is complete before the handler sees it.
                       std::ofstream(f, std::ios::binary) << "<R>" << std::string(1 << 20, ' ') << "</R>";
                       return f;
                   },
                   "Drop file too large: {PATH}"},
        RefusalRow{"DocumentIsAFolder",
                   [](const fs::path& root) {
                       const fs::path f = root / "drop" / "d.xml";
                       write_file(f, voucher_for(root / "docs"));
                       return f;
                   },
                   "Not a regular file, skipped: {ROOT}/docs (a folder)"},
        RefusalRow{"DocumentIsNotAPdf",
                   [](const fs::path& root) {
                       // An existing, readable regular file that holds a key. Checking only that
                       // the document exists would let a voucher send the program's settings to
                       // its recipient.
                       write_file(root / "config.json", R"({"whatsapp": {"api_key": "secret"}})");
                       const fs::path f = root / "drop" / "c.xml";
                       write_file(f, voucher_for(root / "config.json"));
                       return f;
                   },
                   "Not a PDF document: {ROOT}/config.json"}};
#ifndef _WIN32
    rows.insert(rows.end(), {RefusalRow{"DropFileIsAFifo",
                                        [](const fs::path& root) {
                                            // Opening a FIFO for reading normally blocks until
                                            // someone opens it for writing, and nobody does here.
                                            // The handler must look at the type of the file first,
                                            // or the test would hang.
                                            const fs::path f = root / "drop" / "x.xml";
                                            ::mkfifo(f.c_str(), 0600);
                                            return f;
                                        },
                                        "Not a regular file, skipped: {PATH} (a FIFO)"},
                             RefusalRow{"DropFileLinksToDevZero",
                                        [](const fs::path& root) {
                                            const fs::path f = root / "drop" / "z.xml";
                                            // Reading /dev/zero never reaches an end, so the link
                                            // has to be recognised before any attempt to read the
                                            // whole file.
                                            fs::create_symlink("/dev/zero", f);
                                            return f;
                                        },
                                        "Not a regular file, skipped: {PATH} (a symbolic link)"},
                             RefusalRow{"DocumentIsAFifo",
                                        [](const fs::path& root) {
                                            ::mkfifo((root / "pipe.pdf").c_str(), 0600);
                                            // Here the drop file is ordinary and the FIFO is the
                                            // document it names, so the check on the type has to
                                            // cover the PATH as well.
                                            const fs::path f = root / "drop" / "p.xml";
                                            write_file(f, voucher_for(root / "pipe.pdf"));
                                            return f;
                                        },
                                        "Not a regular file, skipped: {ROOT}/pipe.pdf (a FIFO)"}});
#endif
    return rows;
}

// The rows come from a function because their number depends on the platform, and a preprocessor
// condition among the arguments of a macro is not portable.
INSTANTIATE_TEST_SUITE_P(Rows, RefusalTest, ::testing::ValuesIn(refusal_rows()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HandlerTest, LineBreaksAndInvalidUtf8InNamesAndValuesCannotForgeLogLines) {
#ifdef _WIN32
    // A Windows file name holds no line break, no colon and no bytes that
    // are not UTF-8 (names are UTF-16); the value's line break remains.
    const std::string name = "x Sent to 919999999999 201.xml";
#else
    // After the line break the name reads like a success line, and 0xFF occurs in no valid UTF-8.
    // Logged raw, it would put a false entry on a line of its own.
    const std::string name = "x\n\xff✅ Sent to 919999999999: 201.xml";
#endif
    // The line break in the number tests values as the one in the name tests paths. The trailing
    // comma adds an empty second recipient.
    process(name, "<R><V><MOBILE>98765\n43210,</MOBILE>" + kDoc + "</V></R>");
    for (const auto& line : lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_TRUE(utf8::is_valid(line)) << line;
    }
    // The break is shown as two characters, a backslash and an n, so the value stays recognisable
    // on one line.
    EXPECT_THAT(lines(), ::testing::Contains("Sending message to: 98765\\n43210"));
}

// The one outcome line of a send, first or again, by its outcome.
struct ResultRow {
    const char* name;
    SendOutcome outcome;
    log::Level level;
    std::string line;
};
void PrintTo(const ResultRow& row, std::ostream* os) { *os << row.name; }

class SendResultTest : public ::testing::TestWithParam<ResultRow> {};

TEST_P(SendResultTest, OnlyASendReadsAsSentAndAStatusOnlyWhenTheGatewayGaveOne) {
    // The capture lives only inside the lambda and the records are returned from it, so the
    // capture has ended before the checks run.
    const auto got = [&] {
        const dorvane::testing::LogCapture captured;
        log_send_result("919876543210", GetParam().outcome);
        return captured.records();
    }();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, GetParam().level);
    EXPECT_EQ(got[0].message, GetParam().line);
}

// An outcome without a status whose request may have arrived. The number in the log line comes
// from no_answer_within; the read error passed as text does not appear in it.
SendOutcome no_answer() {
    SendOutcome o = dorvane::testing::failed_outcome(SendOutcome::Kind::may_have_reached, std::nullopt,
                                                     "Read timed out (no data for 42 s)");
    o.no_answer_within = std::chrono::seconds(42);
    return o;
}

using dorvane::testing::failed_outcome;
using dorvane::testing::sent_outcome;
using Kind = SendOutcome::Kind;

// The status stands before the dash only where the outcome has one; RefusedNumber and NoConnection
// show the bare reason. A redirect counts as refused, as the document was not taken. The missing
// answer is a warning and not an error, since the document may still arrive, and a line break in
// the gateway's text is escaped like one in a name.
INSTANTIATE_TEST_SUITE_P(
    Rows, SendResultTest,
    ::testing::Values(
        ResultRow{"Created", sent_outcome(201, "{\"id\":\"x\"}"), log::Level::Info,
                  "✅ Sent to 919876543210: 201 – {\"id\":\"x\"}"},
        ResultRow{"Ok", sent_outcome(200, "ok"), log::Level::Info, "✅ Sent to 919876543210: 200 – ok"},
        ResultRow{"RefusedNumber", SendOutcome::local("Invalid phone number format."), log::Level::Error,
                  "❌ Not sent to 919876543210: Invalid phone number format."},
        ResultRow{"GatewayRefused", failed_outcome(Kind::refused, 422, "available only in Plus version"),
                  log::Level::Error, "❌ Not sent to 919876543210: 422 – available only in Plus version"},
        ResultRow{"NoConnection", failed_outcome(Kind::not_taken, std::nullopt, "Connection error: refused"),
                  log::Level::Error, "❌ Not sent to 919876543210: Connection error: refused"},
        ResultRow{"NoAnswerAfterTheBody", no_answer(), log::Level::Warning,
                  "No answer from the gateway for 919876543210 within 42 s; it may still deliver the document."},
        ResultRow{"Redirect", failed_outcome(Kind::refused, 302, "Found"), log::Level::Error,
                  "❌ Not sent to 919876543210: 302 – Found"},
        ResultRow{"ForgedLine", failed_outcome(Kind::refused, 422, "a\n✅ Sent to 919999999999: 201"), log::Level::Error,
                  "❌ Not sent to 919876543210: 422 – a\\n✅ Sent to 919999999999: 201"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::dispatch
