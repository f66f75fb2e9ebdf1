// Tools → "Messages…": the business details and the caption templates, a
// live preview through the senders' renderer, saved through the store to the
// keys the file has; the status area's note while the sample business is on.
#include "app/messages_dialog.h"

#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextEdit>

#include <gmock/gmock.h>

#include "app_fixture.h"
#include "configuration/config.h"

namespace dorvane::testing {
namespace {

using app::MainWindow;
using ::testing::HasSubstr;

TEST(CaptionPreview, RendersTheSampleVoucherAndNamesWhatNothingFills) {
    const app::CaptionPreview p = app::preview_caption(
        "Hi {{PARTY}}, {{ TRN_NO }} of {{AMOUNT}} is due; pay at {{payment_link}}.\n{{business_name}}", "Verma & Sons");
    EXPECT_EQ(p.text, "Hi Verma Electricals, INV-0012 of 12,500.00 is due; pay at {{payment_link}}.\nVerma & Sons");
    EXPECT_EQ(p.unfilled, std::vector<std::string>{"{{payment_link}}"});
    EXPECT_TRUE(app::preview_caption("{{TRN_DATE}}", "").unfilled.empty());
    EXPECT_TRUE(app::is_sample_business("Dorvane Systems \nAddress : 21 Lakeview Road"));
    EXPECT_FALSE(app::is_sample_business("Verma Electricals"));
}

class MessagesTest : public WindowTest {};

TEST_F(MessagesTest, EditsPreviewsAndSavesToTheStoredKeys) {
    app::MessagesDialog dialog(dialogs);
    dialog.show();
    // What the file holds, as the window opens it.
    const configuration::Config before;
    EXPECT_EQ(dialog.business_edit()->toPlainText().toStdString(),
              configuration::text_or(before.get({"company_details", "name"})));
    ASSERT_EQ(dialog.tabs()->count(), 4);
    EXPECT_EQ(dialog.tabs()->tabText(3), "Payment reminder");
    QStringList listed;
    auto* placeholders = dialog.findChild<QListWidget*>("placeholders");
    for (int i = 0; i < placeholders->count(); ++i) listed << placeholders->item(i)->text();
    EXPECT_EQ(listed, (QStringList{"{{PARTY}}", "{{TRN_NO}}", "{{TRN_DATE}}", "{{AMOUNT}}", "{{business_name}}"}));

    dialog.business_edit()->setPlainText("Verma Electricals\nMG Road, Pune");
    dialog.tabs()->setCurrentIndex(0);
    dialog.template_edit(0)->setPlainText(
        "Dear {{PARTY}}, invoice {{TRN_NO}} is attached. {{link}}\n{{business_name}}");
    EXPECT_EQ(dialog.preview()->toPlainText(),
              "Dear Verma Electricals, invoice INV-0012 is attached. {{link}}\nVerma Electricals\nMG Road, Pune");
    EXPECT_THAT(dialog.preview()->toHtml().toStdString(), HasSubstr("background-color:#ff3b30"));
    EXPECT_THAT(dialog.preview_note()->text().toStdString(), HasSubstr("{{link}}"));
    // A placeholder from the list goes where the cursor is.
    dialog.template_edit(0)->moveCursor(QTextCursor::End);
    Q_EMIT placeholders->itemActivated(placeholders->item(3));
    EXPECT_TRUE(dialog.template_edit(0)->toPlainText().endsWith("{{AMOUNT}}"));
    dialog.template_edit(0)->setPlainText("Dear {{PARTY}}\n{{business_name}}");
    EXPECT_TRUE(dialog.preview_note()->text().isEmpty());

    ASSERT_TRUE(dialog.save());
    const configuration::Config after;
    EXPECT_EQ(configuration::text_or(after.get({"company_details", "name"})), "Verma Electricals\nMG Road, Pune");
    EXPECT_EQ(configuration::text_or(after.get({"templates", "invoice", "message"})),
              "Dear {{PARTY}}\n{{business_name}}");
    // The other keys of the template stay as they were.
    EXPECT_EQ(after.get({"templates", "invoice"}).size(), before.get({"templates", "invoice"}).size());
    EXPECT_EQ(after.get({"templates", "quotation", "message"}), before.get({"templates", "quotation", "message"}));
}

TEST_F(MessagesTest, TheStatusAreaAsksForTheBusinessNameUntilItIsSet) {
    MainWindow& w = make_window();
    w.show();
    auto* notice = w.findChild<QLabel*>("business_notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QString::fromUtf8("Set your business name under Tools \u2192 Messages before sending to "
                                                "customers."));
    w.findChild<QAction*>("messages_action")->trigger();
    auto* dialog = w.findChild<app::MessagesDialog*>("messages_dialog");
    ASSERT_NE(dialog, nullptr);
    dialog->business_edit()->setPlainText("Verma Electricals");
    ASSERT_TRUE(dialog->save());
    EXPECT_FALSE(notice->isVisible());
    dialog->close();
}

}  // namespace
}  // namespace dorvane::testing
