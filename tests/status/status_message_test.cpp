// The values that cross from the worker to the window, without a worker or a
// gateway: a status message's text form and the reading of the gateway's
// session state.
#include "status/status_message.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "status/status_worker.h"

namespace dorvane::status {
namespace {

using Kind = StatusMessage::Kind;

TEST(StatusMessage, TextFormOfEachKind) {
    EXPECT_EQ(to_text(StatusMessage::of(Kind::working)), "working");
    EXPECT_EQ(to_text(StatusMessage::of(Kind::scan)), "scan");
    EXPECT_EQ(to_text(StatusMessage::of(Kind::connecting)), "connecting");
    EXPECT_EQ(to_text(StatusMessage::of(Kind::failed)), "failed");
    EXPECT_EQ(to_text(StatusMessage::of(Kind::not_configured)), "not_configured");
    EXPECT_EQ(to_text(StatusMessage::of(Kind::key_refused)), "key_refused");
    EXPECT_EQ(to_text(StatusMessage::gateway_unreachable("http://gw:3000/api/")), "unreachable:http://gw:3000/api/");
    EXPECT_EQ(to_text(StatusMessage::refused_session("shop", "only default")), "session_refused:shop:only default");
    // The length 10 keeps the NUL and the byte after it; built from the literal alone, the string
    // would end after 8 bytes. The case so shows that the text form carries arbitrary bytes.
    const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
    EXPECT_EQ(to_text(StatusMessage::qr_code(bytes)), "qr:" + base64::encode(bytes));
    // With no picture the prefix stands alone, so the kind can still be told from the text.
    EXPECT_EQ(to_text(StatusMessage::qr_code("")), "qr:");
}

struct StateRow {
    const char* name;
    // nullopt means that no answer came, as opposed to an answer without a status field; both read
    // as unknown.
    std::optional<configuration::Json> answer;
    SessionState::Kind kind;
    std::string text;  // for the log line
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const StateRow& row, std::ostream* os) { *os << row.name; }

class SessionStateTable : public ::testing::TestWithParam<StateRow> {};

TEST_P(SessionStateTable, ReadsTheStatusField) {
    const auto state = session_state(GetParam().answer);
    ASSERT_TRUE(state.ok()) << state.error_message();
    EXPECT_EQ(state->kind, GetParam().kind);
    EXPECT_EQ(state->text, GetParam().text);
}

using J = configuration::Json;
// The kind depends on the lower-cased text, so "ScanQR" and "SCAN_QR_CODE" give the same kind but
// keep different texts. A state without a kind of its own, such as STOPPED, becomes other. "ÄRGER"
// needs lower-casing by character: working on ASCII letters alone would leave the "Ä".
INSTANTIATE_TEST_SUITE_P(
    Answers, SessionStateTable,
    ::testing::Values(StateRow{"NoAnswer", std::nullopt, SessionState::Kind::unknown, "unknown"},
                      StateRow{"NoStatusField", J{{"name", "shop"}}, SessionState::Kind::unknown, "unknown"},
                      StateRow{"Working", J{{"status", "WORKING"}}, SessionState::Kind::working, "working"},
                      StateRow{"ScanQr", J{{"status", "ScanQR"}}, SessionState::Kind::scan_qr, "scanqr"},
                      StateRow{"ScanQrCode", J{{"status", "SCAN_QR_CODE"}}, SessionState::Kind::scan_qr,
                               "scan_qr_code"},
                      StateRow{"Starting", J{{"status", "STARTING"}}, SessionState::Kind::starting, "starting"},
                      StateRow{"Failed", J{{"status", "FAILED"}}, SessionState::Kind::failed, "failed"},
                      StateRow{"Stopped", J{{"status", "STOPPED"}}, SessionState::Kind::other, "stopped"},
                      StateRow{"NonAsciiLowerCased", J{{"status", "ÄRGER"}}, SessionState::Kind::other, "ärger"}),
    [](const auto& row) { return std::string(row.param.name); });

// A present but malformed answer is an error and not the unknown state, which stays reserved for a
// missing answer or field.
TEST(SessionState, AnswerOfTheWrongShapeFails) {
    EXPECT_FALSE(session_state(J::array()).ok());
    EXPECT_FALSE(session_state(J{{"status", 3}}).ok());
}

}  // namespace
}  // namespace dorvane::status
