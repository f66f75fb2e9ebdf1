// A load: 1000 drop files with three recipients each, exported back to back
// into one watched folder, through the real watcher to the gateway simulator,
// with the settle wait shortened. Every send must arrive, in export order,
// with nothing logged as a failure. Time and memory figures are the measuring
// program's (bench/load).

#include "voucher_load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "log_capture.h"
#include "test_support.h"

namespace dorvane::load {
namespace {

using namespace std::chrono_literals;

TEST(VoucherLoadTest, AThousandVouchersAllArriveInOrder) {
    dorvane::testing::TempDir root;
    dorvane::testing::EnvGuard profile("ALLUSERSPROFILE", root.path().string());
    const dorvane::testing::LogCapture captured{false};
    log::remove_all_handlers();

    Figures f;
    {
        VoucherLoad load(root.path(), {5ms, 5000ms});
        // The set-up links the simulator's session by asking for its QR
        // code; one that links between the status and the QR request is
        // refused (as WAHA does), which is no part of what is measured.
        ASSERT_EQ(load.start(), "");
        captured.install();
        f = load.run(1000, 0us, 240s);
    }

    EXPECT_TRUE(f.finished);
    EXPECT_EQ(f.received, f.expected_sends);
    EXPECT_EQ(f.out_of_order, 0u);
    for (const auto& r : captured.records()) EXPECT_LT(r.level, log::Level::Warning) << r.message;
}

}  // namespace
}  // namespace dorvane::load
