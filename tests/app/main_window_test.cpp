// The window as built: layout under resizing, both palettes, the logo, the
// footer, the start-up lines and the Status group.
#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "app/live_log_view.h"
#include "app/status_display.h"
#include "app/status_panel.h"
#include "app/theme.h"
#include "app_fixture.h"
#include "common/base64.h"
#ifdef DORVANE_QR_READ_BACK
#include "qr_decode.h"
#include "qr_png.h"
#endif
#include "status/status_message.h"

namespace dorvane::testing {
namespace {

using app::MainWindow;

// Builds a PNG of one colour in memory and returns it as base64, so the tests need no image files.
// Callers choose the size to see how the window scales it.
std::string png_base64(int w, int h, QColor colour = Qt::darkGreen) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer writes into bytes and has to be open before save() can use it.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The view gets an explicit length because PNG data contains zero bytes, at which a plain C
    // string would end.
    return base64::encode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Finds a widget by class and object name. A miss is reported by name and null is still returned,
// since gtest's fatal assertions need a function returning void. Callers use the pointer at once,
// so renaming an object in the window means renaming it in these tests too.
template <class W>
W* child(QWidget& w, const char* name) {
    W* found = w.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Renders the widget with its children and reads one pixel. The point counts image pixels, which
// equal widget coordinates at a device pixel ratio of 1.
QColor colour_at(QWidget* w, QPoint p) { return w->grab().toImage().pixelColor(p); }

// ---------------------------------------------------------------------------

TEST_F(WindowTest, TitleSizeAndStartUpLines) {
    configure({{"directory", "watch_directories"}, " /a/one ; ;/b/two ;"});
    configure({{"whatsapp", "api_key"}, std::string(36, 'k')});
    MainWindow& w = make_window();
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Dorvane \u2013 v1.1.7"));
    EXPECT_EQ(w.size(), QSize(1050, 780));
    EXPECT_TRUE(was_logged("Config loaded - Watch Directory: ' /a/one ; ;/b/two ;'"));
    EXPECT_TRUE(was_logged("Config loaded - API Key: '" + std::string(36, '*') + "' (masked)"));
    EXPECT_TRUE(was_logged("Config loaded - Session: 'default'"));
    auto* list = child<QListWidget>(w, "folder_list");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), "/a/one");
    EXPECT_EQ(list->item(1)->text(), "/b/two");
    // The key itself never reaches the log.
    for (const auto& line : logged()) EXPECT_EQ(line.find(std::string(36, 'k')), std::string::npos) << line;
}

struct PlacementRow {
    const char* name;
    QRect available;
    QSize size;
    bool maximized;
    friend void PrintTo(const PlacementRow& r, std::ostream* os) { *os << r.name; }
};
class InitialPlacement : public ::testing::TestWithParam<PlacementRow> {};
TEST_P(InitialPlacement, FitsTheFreeAreaOfTheScreen) {
    const app::Placement p = app::initial_placement(GetParam().available);
    EXPECT_EQ(p.geometry.size(), GetParam().size);
    EXPECT_EQ(p.maximized, GetParam().maximized);
    EXPECT_TRUE(GetParam().available.contains(p.geometry));
    EXPECT_EQ(p.geometry.center(), GetParam().available.center());
}
INSTANTIATE_TEST_SUITE_P(Rows, InitialPlacement,
                         ::testing::Values(PlacementRow{"FullHd", {0, 0, 1920, 1040}, {1050, 780}, false},
                                           // 1366 x 768 with a 40 px task bar: too low, so maximized.
                                           PlacementRow{"LaptopWithTaskBar", {0, 0, 1366, 728}, {1050, 688}, true},
                                           PlacementRow{"TaskBarOnTheLeft", {48, 0, 1318, 900}, {1050, 780}, false},
                                           PlacementRow{"Narrow", {0, 0, 1000, 900}, {1000, 780}, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// The user's own size, position and palette come back at the next start;
// a first start on a low screen opens maximized.
TEST_F(WindowTest, RemembersSizePositionAndPaletteForTheUser) {
    {
        MainWindow& w = make_window();
        EXPECT_FALSE(w.isMaximized());
        EXPECT_FALSE(w.dark_mode());
        w.show();
        w.setGeometry(100, 120, 1200, 800);
        process_for(std::chrono::milliseconds(20));
        w.toggle_theme();
        w.quit_app();
        ASSERT_TRUE(process_until([&] { return window.isNull(); }));
    }
    MainWindow& again = make_window();
    EXPECT_TRUE(again.dark_mode());
    EXPECT_EQ(again.size(), QSize(1200, 800));
    EXPECT_EQ(again.pos(), QPoint(100, 120));
    EXPECT_TRUE(std::filesystem::exists(dir / "home" / "window.ini"));
    delete window.data();

    std::filesystem::remove(dir / "home" / "window.ini");
    screen_area = QRect(0, 0, 1366, 728);
    MainWindow& laptop = make_window();
    laptop.show();
    EXPECT_TRUE(laptop.isMaximized());
    EXPECT_FALSE(laptop.dark_mode());
}

TEST_F(WindowTest, EmptyApiKeyIsLoggedAsNothingBetweenTheQuotes) {
    // The mask follows the length of the key, so an empty key leaves nothing between the quotes
    // and the line is still logged.
    configure({{"whatsapp", "api_key"}, ""});
    make_window();
    EXPECT_TRUE(was_logged("Config loaded - API Key: '' (masked)"));
}

TEST_F(WindowTest, LayoutKeepsItsRulesWhenResized) {
    MainWindow& w = make_window();
    w.show();
    auto* header = child<QWidget>(w, "header");
    auto* status = child<QWidget>(w, "status_group");
    auto* settings = child<QWidget>(w, "settings_group");
    auto* body = child<QWidget>(w, "body");
    auto* log_group = child<QWidget>(w, "log_group");
    auto* save = child<QWidget>(w, "save_button");

    struct Sizes {
        int header_h, status_w, settings_w, body_h, log_h, save_y;
    };
    auto measure = [&](QSize size) {
        w.resize(size);
        process_until([&] { return w.size() == size; }, std::chrono::milliseconds(500));
        process_for(std::chrono::milliseconds(20));
        return Sizes{header->height(), status->width(),     settings->width(),
                     body->height(),   log_group->height(), save->mapTo(settings, QPoint(0, 0)).y()};
    };
    // Above the height that body and Live Log ask for (at 780 the Live Log
    // gives way first).
    const Sizes a = measure({1050, 1000});
    const Sizes b = measure({1350, 1300});
    const Sizes c = measure({1650, 1600});
    EXPECT_EQ(measure({1050, 780}).header_h, 80);

    for (const Sizes& s : {a, b, c}) EXPECT_EQ(s.header_h, 80);
    // Extra width goes 2 : 1 to Status and Settings; extra height is shared
    // equally by the body and the Live Log; the Settings rows stay at the top.
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, c}}) {
        EXPECT_NEAR(to.status_w - from.status_w, 2 * (to.settings_w - from.settings_w), 3);
        EXPECT_GT(to.settings_w, from.settings_w);
        EXPECT_NEAR(to.body_h - from.body_h, to.log_h - from.log_h, 3);
        EXPECT_GT(to.log_h, from.log_h);
        EXPECT_EQ(to.save_y, from.save_y);
    }
}

// Whether a child lies wholly inside the window.
bool wholly_inside(QWidget& window, QWidget* child) {
    // The child's corner is translated to window coordinates, as the child may sit several layouts
    // deep. This compares geometry only: a widget covered by another still counts as inside.
    const QRect r(child->mapTo(&window, QPoint(0, 0)), child->size());
    return window.rect().contains(r);
}

// At the default size everything shows with eight lines of Live Log; the
// window shrinks to fit a 1366 x 768 laptop (700 px usable) by shrinking the
// QR code, never below 250 px, and at its minimum width the QR code stays
// whole and the footer labels apart.
TEST_F(WindowTest, FitsItsDefaultSizeAndALaptopScreen) {
    MainWindow& w = make_window();
    w.show();
    // The worker's first message must not clear the code afterwards.
    wait_first_status(w);
    w.status_queue()->push(status::StatusMessage::qr_code(*base64::decode(png_base64(120, 120))));
    auto* qr = child<QLabel>(w, "qr_label");
    ASSERT_TRUE(process_until([&] { return !qr->pixmap().isNull(); }));
    auto* log_view = child<app::LiveLogView>(w, "log_group");
    const auto resize_to = [&](QSize size) {
        w.resize(size);
        process_until([&] { return w.size() == size; }, std::chrono::milliseconds(500));
        process_for(std::chrono::milliseconds(30));
    };
    const char* parts[] = {"header",        "status_group",   "settings_group", "log_group",
                           "footer",        "save_button",    "logout_button",  "restart_button",
                           "footer_mobile", "footer_website", "footer_email"};

    resize_to({1050, 780});
    EXPECT_EQ(w.size(), QSize(1050, 780));
    EXPECT_GE(log_view->visible_lines(), app::kLiveLogLinesShown);
    for (const char* name : parts) EXPECT_TRUE(wholly_inside(w, child<QWidget>(w, name))) << name;
    EXPECT_GE(qr->pixmap().width(), app::kQrMinSide);

    // Tall enough: the full-size code.
    resize_to({1050, 1000});
    EXPECT_EQ(qr->pixmap().size(), QSize(app::kQrSide, app::kQrSide));

    // The smallest window: it fits 700 px with room for a title bar, and
    // everything is still there.
    const QSize least = w.minimumSizeHint();
    EXPECT_LE(least.height(), 670);
    EXPECT_LE(least.width(), 1050);
    resize_to(least);
    for (const char* name : parts) EXPECT_TRUE(wholly_inside(w, child<QWidget>(w, name))) << name;
    // Scaled down, square, never below the smallest size.
    EXPECT_EQ(qr->pixmap().width(), qr->pixmap().height());
    EXPECT_GE(qr->pixmap().width(), app::kQrMinSide);
    EXPECT_LT(qr->pixmap().width(), app::kQrSide);
    EXPECT_GE(qr->width(), app::kQrMinSide);
    EXPECT_GE(log_view->visible_lines(), 2);
    const auto right_of = [&](const char* name) {
        auto* l = child<QLabel>(w, name);
        return l->mapTo(&w, QPoint(0, 0)).x() + l->fontMetrics().horizontalAdvance(l->text());
    };
    const auto left_of = [&](const char* name) { return child<QWidget>(w, name)->mapTo(&w, QPoint(0, 0)).x(); };
    EXPECT_LT(right_of("footer_mobile"), left_of("footer_website"));
    EXPECT_LT(right_of("footer_website"), left_of("footer_email"));
}

TEST_F(WindowTest, BothPalettesReachEveryPartOfTheWindow) {
    MainWindow& w = make_window();
    w.show();
    process_for(std::chrono::milliseconds(50));
    auto* header = child<QWidget>(w, "header");
    auto* main_frame = child<QWidget>(w, "main_frame");
    auto* group = child<QGroupBox>(w, "status_group");
    auto* list = child<QListWidget>(w, "folder_list");
    auto* theme = child<QPushButton>(w, "theme_button");
    const QPoint middle_of_header(header->width() / 2, 40);
    std::map<bool, QImage> theme_pictures;

    struct Expect {
        const app::Palette& p;
        bool dark;
    };
    for (const Expect& e :
         {Expect{app::LIGHT_PALETTE, false}, Expect{app::DARK_PALETTE, true}, Expect{app::LIGHT_PALETTE, false}}) {
        if (w.dark_mode() != e.dark) theme->click();
        process_for(std::chrono::milliseconds(20));
        SCOPED_TRACE(e.dark ? "dark" : "light");
        EXPECT_EQ(w.dark_mode(), e.dark);
        EXPECT_EQ(theme->isChecked(), e.dark);
        EXPECT_EQ(&w.colors(), &e.p);
        EXPECT_EQ(colour_at(header, middle_of_header), QColor(e.p.header_bg));
        EXPECT_EQ(colour_at(main_frame, QPoint(5, header->height() + 5)), QColor(e.p.bg));
        EXPECT_EQ(colour_at(group, QPoint(4, group->height() - 4)), QColor(e.p.header_bg));
        EXPECT_EQ(colour_at(list, QPoint(list->width() / 2, list->height() - 5)), QColor(e.p.field_bg));
        // Every other window and dialog follows, and the button shows which
        // palette is on.
        QDialog dialog(&w);
        dialog.resize(200, 100);
        dialog.show();
        process_for(std::chrono::milliseconds(20));
        EXPECT_EQ(colour_at(&dialog, QPoint(100, 50)), QColor(e.p.header_bg));
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(e.p.bg));
        theme_pictures[e.dark] = theme->icon().pixmap(20, 20).toImage();
        EXPECT_TRUE(theme->text().isEmpty());
        EXPECT_TRUE(w.menuBar()->styleSheet().contains(QString::fromLatin1(e.p.menu_bg)));
        for (QMenu* m : w.menuBar()->findChildren<QMenu*>()) {
            EXPECT_TRUE(m->styleSheet().contains(QString::fromLatin1(e.p.menu_bg)));
            EXPECT_TRUE(m->styleSheet().contains(QString::fromLatin1(e.p.menu_fg)));
        }
    }
    EXPECT_NE(theme_pictures[false], theme_pictures[true]);
}

TEST(Theme, StyleSheetCarriesEveryRoleOfThePalette) {
    for (const app::Palette* p : {&app::LIGHT_PALETTE, &app::DARK_PALETTE}) {
        const QString qss = app::style_sheet(*p, "Family");
        for (const char* c :
             {p->bg, p->fg, p->header_bg, p->border_color, p->button_bg, p->button_fg, p->button_active, p->field_bg,
              p->field_fg, p->progress_border, p->progress_chunk, p->toggle_fg, p->groupbox_title_fg})
            EXPECT_TRUE(qss.contains(QString::fromLatin1(c))) << c;
        for (const char* selector :
             {R"([role="frame"])", R"([role="header_frame"])", R"([role="label"])", R"([role="status_label"])",
              R"([role="status_error_label"])", R"([role="header_label"])", R"([role="button"])",
              R"([role="text_field"])", R"([role="toggle_button"])", "QProgressBar", "QGroupBox", "QGroupBox::title",
              "QScrollBar:vertical"})
            EXPECT_TRUE(qss.contains(QString::fromLatin1(selector))) << selector;
    }
}

// ---------------------------------------------------------------------------
// Logo and footer

struct LogoRow {
    // Also becomes the last part of the test's name, so it has to be unique and made of letters
    // and digits.
    const char* name;
    // A function and not a string, so the image is built when the test calls it and not while the
    // rows are being registered.
    std::function<std::string()> logo_path;
    bool shows_logo;
    // Separate from shows_logo because the title appears for two reasons: a path that is no data
    // URL is passed over silently, while a data URL that cannot be read is logged as an error.
    bool logs_error;
    // Lets gtest print the row by its name instead of dumping its bytes.
    friend void PrintTo(const LogoRow& r, std::ostream* os) { *os << r.name; }
};

class LogoTest : public WindowTest, public ::testing::WithParamInterface<LogoRow> {};

TEST_P(LogoTest, HeaderShowsLogoOrTitle) {
    // The logo is read while the window is built, so the config has to be in place before
    // make_window().
    configure({{"gui", "logo_path"}, GetParam().logo_path()});
    MainWindow& w = make_window();
    auto* label = child<QLabel>(w, "header_label");
    bool error_logged = false;
    // Only the beginning is compared, as the rest of the line depends on what went wrong.
    for (const auto& m : logged()) error_logged |= m.starts_with("Error loading logo for GUI and tray: ");
    EXPECT_EQ(error_logged, GetParam().logs_error);
    if (GetParam().shows_logo) {
        ASSERT_TRUE(w.logo_image().has_value());
        // The logo is stretched to 200 x 60 whatever its shape: keeping the proportions would make
        // 547 x 121 about 200 x 44, and 40 x 40 would end up as 60 x 60.
        EXPECT_EQ(w.logo_image()->size(), QSize(200, 60));
        EXPECT_EQ(label->pixmap().size(), QSize(200, 60));
        // Logo and title exclude each other: with a pixmap the text is empty, without one the
        // label shows the name.
        EXPECT_TRUE(label->text().isEmpty());
        EXPECT_FALSE(w.windowIcon().isNull());
    } else {
        EXPECT_FALSE(w.logo_image().has_value());
        EXPECT_EQ(label->text(), "Dorvane");
    }
}

// The last two rows fail at different depths and must log the same kind of error: "abc" is not a
// full group of four base64 characters, while the other text decodes correctly but is no image.
INSTANTIATE_TEST_SUITE_P(
    Rows, LogoTest,
    ::testing::Values(
        LogoRow{"WideLogoIsSqueezed", [] { return "data:image/png;base64," + png_base64(547, 121); }, true, false},
        LogoRow{"LineBreaksInsideTheBase64",
                [] {
                    // A line break in the middle of the data, as in wrapped base64, must not stop
                    // the logo from loading.
                    std::string b = png_base64(40, 40);
                    b.insert(b.size() / 2, "\r\n");
                    return "data:image/png;base64," + b;
                },
                true, false},
        LogoRow{"FilePathIsNoDataUrl", [] { return std::string("/usr/share/pixmaps/logo.png"); }, false, false},
        LogoRow{"CorruptBase64", [] { return std::string("data:image/png;base64,abc"); }, false, true},
        LogoRow{"BytesThatAreNoImage",
                [] { return "data:image/png;base64," + base64::encode("this is not an image at all"); }, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// A logo drawn on white sits on the header in either palette: its backdrop,
// the inside of its letters and the light edge around them become
// transparent; the drawing (and a large white shape on it) stays.
TEST_F(WindowTest, TheLogosWhiteBackdropBecomesTransparent) {
    QImage logo(547, 121, QImage::Format_RGB32);
    logo.fill(QColor(254, 254, 254));
    QPainter p(&logo);
    p.fillRect(QRect(20, 10, 100, 100), QColor(11, 93, 122));
    p.fillRect(QRect(45, 30, 50, 60), Qt::white);  // a white letter on the tile
    p.setPen(QPen(QColor(11, 93, 122), 6));
    p.drawEllipse(QRect(200, 45, 30, 30));  // an "o" with its counter
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    logo.save(&buffer, "PNG");
    configure({{"gui", "logo_path"},
               "data:image/png;base64," +
                   base64::encode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))});
    MainWindow& w = make_window();
    const QImage shown = child<QLabel>(w, "header_label")->pixmap().toImage();
    ASSERT_EQ(shown.size(), QSize(200, 60));
    const auto alpha = [&](int x, int y) { return shown.pixelColor(x, y).alpha(); };
    const auto at = [](int x, int y) { return QPoint(x * 200 / 547, y * 60 / 121); };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(at(400, 60).x(), at(400, 60).y()), 0);  // backdrop
    EXPECT_EQ(alpha(at(215, 60).x(), at(215, 60).y()), 0);  // counter
    EXPECT_EQ(alpha(at(25, 15).x(), at(25, 15).y()), 255);  // tile
    EXPECT_EQ(alpha(at(70, 60).x(), at(70, 60).y()), 255);  // white letter on it
    // The logo kept for the tray is the picture as configured.
    ASSERT_TRUE(w.logo_image().has_value());
    EXPECT_EQ(w.logo_image()->pixelColor(0, 0).alpha(), 255);
}

TEST_F(WindowTest, FooterShowsContactsOrNotAvailable) {
    configure({{"contact_details", "mobile"}, "+911234"});
    configure({{"contact_details", "website"}, nullptr});
    configure({{"contact_details", "email"}, nullptr});
    MainWindow& w = make_window();
    EXPECT_EQ(child<QLabel>(w, "footer_mobile")->text(), "Mobile: +911234");
    EXPECT_EQ(child<QLabel>(w, "footer_website")->text(), "Website: N/A");
    EXPECT_EQ(child<QLabel>(w, "footer_email")->text(), "Email: N/A");
}

#ifdef DORVANE_QR_READ_BACK
// The code a phone reads off the QR label.
std::optional<std::string> painted_code(QLabel* qr, const std::filesystem::path& dir) {
    const auto file = dir / "painted.png";
    if (!qr->pixmap().toImage().save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
    return decode_qr_file(file);
}

// WhatsApp replaces the QR code every 20 s; each new one has the size of the
// last. The window shows the newest, not the first, and a Logout or Restart
// takes the code on show away at once.
TEST_F(WindowTest, TheQrCodeOnShowIsTheGatewaysNewestAndGoesAtALogout) {
    MainWindow& w = make_window();
    w.show();
    wait_first_status(w);
    auto* qr = child<QLabel>(w, "qr_label");
    const std::vector<std::string> codes = {"2@first-code,0,Dorvane", "2@second-code,1,Dorvane",
                                            "2@third-code,2,Dorvane"};
    for (const std::string& code : codes) {
        SCOPED_TRACE(code);
        const auto png = gateway_sim::qr_png(code);
        ASSERT_TRUE(png.ok());
        w.status_queue()->push(status::StatusMessage::qr_code(*png));
        ASSERT_TRUE(process_until([&] { return w.status_queue()->empty(); }));
        process_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(qr->pixmap().isNull());
        EXPECT_EQ(painted_code(qr, dir.path()), code);
    }

    // Logout: the code goes while the action runs, and does not come back
    // when it ends; the next check brings the gateway's next one.
    dialogs->script.queue_choice(0);  // "Log Out"
    w.logout_session();
    EXPECT_FALSE(w.status_panel().has_qr_image());
    EXPECT_TRUE(qr->pixmap().isNull());
    ASSERT_TRUE(process_until([&] { return !w.status_panel().busy(); }));
    EXPECT_FALSE(w.status_panel().has_qr_image());
    EXPECT_TRUE(qr->pixmap().isNull());
}
#endif

// ---------------------------------------------------------------------------
// Status group: what status_display decides for a message (its own table,
// status_display_test.cpp) is what the widgets show and the log gets.

TEST_F(WindowTest, StatusGroupShowsWhatTheDisplayDecides) {
    using status::StatusMessage;
    using Kind = StatusMessage::Kind;
    MainWindow& w = make_window();
    wait_first_status(w);
    auto* label = child<QLabel>(w, "status_label");
    auto* qr = child<QLabel>(w, "qr_label");
    auto* progress = child<QProgressBar>(w, "progress");
    auto* text = child<QPlainTextEdit>(w, "log_text");
    const std::string png = *base64::decode(png_base64(120, 80));

    // Each message changes every column it can from the one before.
    const std::pair<const char*, StatusMessage> sequence[] = {
        {"qr", StatusMessage::qr_code(png)},
        {"working", StatusMessage::of(Kind::working)},
        {"qr after working", StatusMessage::qr_code(png)},
        {"failed", StatusMessage::of(Kind::failed)},
        {"qr that is no image", StatusMessage::qr_code("<html>not a png</html>")},
        {"scan", StatusMessage::of(Kind::scan)},
        {"working after scan", StatusMessage::of(Kind::working)},
        {"connecting", StatusMessage::of(Kind::connecting)},
        {"unreachable", StatusMessage::gateway_unreachable("http://<b>gw</b>:3000/api/")},
        {"key refused", StatusMessage::of(Kind::key_refused)},
        {"working after key refused", StatusMessage::of(Kind::working)},
        {"not configured", StatusMessage::of(Kind::not_configured)},
    };
    for (const auto& [name, message] : sequence) {
        SCOPED_TRACE(name);
        memory->clear();
        w.status_queue()->push(message);
        ASSERT_TRUE(process_until([&] { return w.status_queue()->empty(); }));
        process_for(std::chrono::milliseconds(20));

        const app::StatusDisplay d = app::status_display(message);
        // A steady sentence; no spinner character glued to it.
        EXPECT_EQ(label->text(), d.label);
        EXPECT_EQ(label->property("role").toString(), QString::fromLatin1(d.label_role));
        // The error rows show in the error colour; the address stays text.
        const bool error_colour = std::string_view(d.label_role) == app::role::STATUS_ERROR_LABEL;
        EXPECT_EQ(label->palette().color(QPalette::WindowText) == QColor(QString::fromLatin1(app::STATUS_ERROR_FG)),
                  error_colour);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(w.status_panel().has_qr_image(), !d.qr.isNull());
        EXPECT_EQ(qr->pixmap().isNull(), d.qr.isNull());
        if (!d.qr.isNull()) {
            EXPECT_EQ(qr->pixmap().size(), QSize(350, 350));
        }
        EXPECT_EQ(progress->maximum() == 0, d.progress_running);
        // The busy indicator and the QR code's room are there only in use.
        EXPECT_EQ(progress->isVisibleTo(&w), d.progress_running);
        EXPECT_EQ(qr->isVisibleTo(&w), !d.qr.isNull());
        if (d.log_level < log::Level::Info) {
            // Below the threshold: neither logged nor in the Live Log.
            EXPECT_TRUE(logged().empty()) << logged().front();
        } else {
            ASSERT_EQ(logged().size(), 1u);
            EXPECT_EQ(logged().front(), d.log_line);
            EXPECT_TRUE(
                process_until([&] { return text->toPlainText().contains(QString::fromStdString(d.log_line)); }));
        }
    }
}

TEST_F(WindowTest, LiveLogKeepsEveryLineInOrderAndShowsTheEnd) {
    MainWindow& w = make_window();
    w.show();
    auto* text = child<QPlainTextEdit>(w, "log_text");
    // The 500 lines are logged without a turn of the event loop, so they pile up and reach the
    // view together. The number must stay below kLiveLogMaxLines, or the oldest would be dropped
    // and the count fail.
    for (int i = 0; i < 500; ++i) log::info("line {}", i);
    ASSERT_TRUE(process_until([&] { return text->toPlainText().contains("line 499"); }));
    // Lines of the window's own threads may stand among them; ours are all
    // there, in order.
    const QStringList ours = text->toPlainText().split('\n').filter(QRegularExpression("^line \\d+$"));
    // Fatal, since the loop after it indexes up to 499.
    ASSERT_EQ(ours.size(), 500);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(ours[i], QString("line %1").arg(i));
    EXPECT_EQ(text->verticalScrollBar()->value(), text->verticalScrollBar()->maximum());
    EXPECT_TRUE(text->isReadOnly());
}

// Other threads' lines and status messages wake the window: a burst is
// shown whole, a message that arrives while the window shows the ones
// before it too. Once the window has gone, what the threads still send
// reaches nothing of it (the sanitizer runs check that).
TEST_F(WindowTest, LinesAndStatusMessagesFromOtherThreadsWakeTheWindowUntilItGoes) {
    MainWindow& w = make_window();
    w.show();
    wait_first_status(w);
    auto* text = child<QPlainTextEdit>(w, "log_text");
    auto* label = child<QLabel>(w, "status_label");
    const auto failed = status::StatusMessage::of(status::StatusMessage::Kind::failed);
    std::thread burst([q = w.status_queue(), failed] {
        for (int i = 0; i < 2000; ++i) log::info("burst {}", i);
        q->push(failed);
    });
    ASSERT_TRUE(process_until([&] {
        return text->toPlainText().contains(QStringLiteral("burst 1999")) &&
               label->text() == app::status_display(failed).label;
    }));
    burst.join();
    EXPECT_EQ(text->toPlainText().split('\n').filter(QRegularExpression("^burst \\d+$")).size(), 2000);

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread talker([q = w.status_queue(), &stop, &sent] {
        while (!stop) {
            log::info("still talking");
            q->push(status::StatusMessage::of(status::StatusMessage::Kind::connecting));
            ++sent;
        }
    });
    ASSERT_TRUE(process_until([&] { return sent.load() > 100; }));
    delete window.data();
    const int at_delete = sent.load();
    ASSERT_TRUE(process_until([&] { return sent.load() > at_delete + 100; }));
    process_for(std::chrono::milliseconds(20));
    stop = true;
    talker.join();
}

// Faults stand out by colour (the emoji alone is blank on some machines);
// a successful send's line leaves the gateway's answer to the daily log.
TEST_F(WindowTest, LiveLogColoursFaultsAndShortensASuccessfulSend) {
    MainWindow& w = make_window();
    w.show();
    auto* text = child<QPlainTextEdit>(w, "log_text");
    log::error("\u274C Not sent to {}", "919876500001");
    log::warning("UI Status: Gateway unreachable.");
    log::info("\u2705 Sent to {}: {} \u2013 {}", "919876500002", 201, R"({"id":"true_91987@c.us_ABC"})");
    log::info("plain line");
    const auto block_of = [&](const QString& start) {
        for (QTextBlock b = text->document()->firstBlock(); b.isValid(); b = b.next())
            if (b.text().startsWith(start)) return b;
        return QTextBlock();
    };
    ASSERT_TRUE(process_until([&] { return block_of("plain line").isValid(); }));
    const auto colour = [&](const QString& start) {
        const QTextBlock b = block_of(start);
        EXPECT_TRUE(b.isValid()) << start.toStdString();
        return b.begin().fragment().charFormat().foreground().color();
    };
    EXPECT_EQ(colour(QString::fromUtf8("\u274C Not sent")), QColor(QString::fromLatin1(app::STATUS_ERROR_FG)));
    EXPECT_EQ(colour("UI Status: Gateway"), QColor(QString::fromLatin1(app::STATUS_WARNING_FG)));
    EXPECT_EQ(block_of("plain line").begin().fragment().charFormat().hasProperty(QTextFormat::ForegroundBrush), false);
    EXPECT_EQ(block_of(QString::fromUtf8("\u2705 Sent to")).text(),
              QString::fromUtf8("\u2705 Sent to 919876500002: 201"));
    // The daily log keeps the line as it is.
    EXPECT_TRUE(was_logged("\u2705 Sent to 919876500002: 201 \u2013 {\"id\":\"true_91987@c.us_ABC\"}"));
}

// The Live Log wraps a long token instead of scrolling sideways, keeps the
// newest lines only, and follows new lines only while it shows the end.
TEST_F(WindowTest, LiveLogWrapsKeepsTheNewestLinesAndFollowsOnlyAtTheEnd) {
    MainWindow& w = make_window();
    w.show();
    w.resize(1050, 780);
    auto* text = child<QPlainTextEdit>(w, "log_text");
    auto* view = child<app::LiveLogView>(w, "log_group");
    // The hidden bar still has a range, so its maximum of 0 below proves that no text runs past
    // the right edge.
    EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // A token without blanks can be broken only by a wrap that may cut inside a word.
    view->append_log(QString(3000, QLatin1Char('x')));
    process_for(std::chrono::milliseconds(30));
    EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
    // (Lines of the window's own start may follow it.)
    QTextBlock long_line = text->document()->firstBlock();
    while (long_line.isValid() && !long_line.text().startsWith(QLatin1String("xxx"))) long_line = long_line.next();
    ASSERT_TRUE(long_line.isValid());
    // One block remains one line of the log; more than three line heights show that it was wrapped
    // and not cut off.
    EXPECT_GT(text->document()->documentLayout()->blockBoundingRect(long_line).height(),
              3 * text->fontMetrics().lineSpacing());

    const int lines = app::kLiveLogMaxLines + 500;
    for (int i = 0; i < lines; ++i) view->append_log(QString("line %1").arg(i));
    EXPECT_EQ(text->blockCount(), app::kLiveLogMaxLines);
    EXPECT_EQ(text->document()->lastBlock().text(), QString("line %1").arg(lines - 1));
    EXPECT_EQ(text->document()->firstBlock().text(), QString("line %1").arg(lines - app::kLiveLogMaxLines));
    QScrollBar* bar = text->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());

    // Scrolled back: new lines do not move the view.
    // (The line dropped at the top moves the bar by one; the text in view
    // stays.)
    bar->setValue(bar->maximum() / 2);
    // Reads the text at the top of the view and not the bar's value, since the value shifts when
    // an old line is dropped although the reader sees the same text.
    const auto top_line = [&] { return text->cursorForPosition(QPoint(5, 5)).block().text(); };
    const QString reading = top_line();
    view->append_log(QStringLiteral("while reading"));
    EXPECT_EQ(top_line(), reading);
    EXPECT_LT(bar->value(), bar->maximum());
    // Back at the end: it follows again.
    bar->setValue(bar->maximum());
    // Moving the bar to its end is enough to make the view follow again; no other call is needed.
    view->append_log(QStringLiteral("at the end"));
    EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace
}  // namespace dorvane::testing
