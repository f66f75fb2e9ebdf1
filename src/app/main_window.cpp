#include "app/main_window.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "app/qt_dialogs.h"
#include "app/tray_icon.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "configuration/config.h"
#include "configuration/installation.h"
#include "dispatch/folder_watcher.h"
#include "gateway/whatsapp_api.h"
#include "platform/desktop.h"
#include "update/version.h"
#include "util/image.h"

// Q_INIT_RESOURCE has to be used outside any namespace; the resources live
// in a static library, so nothing loads them by itself.
static void init_app_resources() { Q_INIT_RESOURCE(app); }

namespace dorvane::app {

namespace {

using configuration::Config;
using configuration::text_or;

constexpr const char* APP_NAME = "Dorvane";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The update check blocks on the network and on its dialogs: it runs on a
// thread of its own, which shares the dialogs with the window.
void start_update_check(const std::function<void(bool, std::shared_ptr<Dialogs>)>& check,
                        const std::shared_ptr<Dialogs>& dialogs, bool silent) {
    const Status started =
        start_detached_thread("dorvane-update-check", [check, dialogs, silent] { check(silent, dialogs); });
    if (!started) log::error("Updater Error: the update check could not start: {}", started.error_message());
}

void set_role(QWidget* w, const char* role) { w->setProperty("role", QString::fromLatin1(role)); }

// A transparent holder that gives w the margins around it (the holder shows
// its parent's background through, as padding around a widget does).
QWidget* padded(QWidget* w, int left, int top, int right, int bottom, Qt::Alignment align = {}) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(w, 0, align);
    return holder;
}

// The scroll area's own vertical bar stays hidden and bar, placed beside it,
// mirrors it both ways, so that list and bar scroll together.
void link_scroll_bar(QAbstractScrollArea* area, QScrollBar* bar) {
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* inner = area->verticalScrollBar();
    QObject::connect(inner, &QScrollBar::rangeChanged, bar, [bar, inner](int min, int max) {
        bar->setRange(min, max);
        bar->setPageStep(inner->pageStep());
        bar->setSingleStep(inner->singleStep());
    });
    QObject::connect(inner, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
    QObject::connect(bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    bar->setRange(inner->minimum(), inner->maximum());
}

}  // namespace

std::string mask_api_key(const std::string& key) { return std::string(utf8::length(utf8::sanitize(key)), '*'); }

std::string logo_base64_part(const std::string& text) {
    const std::size_t first = text.find(',');
    if (first == std::string::npos) return text;
    const std::size_t next = text.find(',', first + 1);
    return text.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
}

// The logo and the QR code are small pictures; a file that declares a huge
// one is refused rather than resized for seconds on the UI thread.
constexpr std::size_t kShownImageMaxBytes = 16u << 20;  // 4 Mpixel at 32 bits

Result<QImage> decode_shown_image(std::string_view bytes, int width, int height) {
    Result<QImage> image = util::decode_image(bytes, kShownImageMaxBytes);
    if (!image) return image.error();
    QImage resized = util::resize_lanczos(*image, width, height);
    if (resized.isNull()) return make_error("the image could not be resized");
    return resized;
}

Result<QImage> decode_base64_image(std::string_view base64_text, int width, int height) {
    const std::optional<std::string> bytes = base64::decode(base64_text);
    if (!bytes) return make_error("Incorrect padding: the text is not valid base64");
    return decode_shown_image(*bytes, width, height);
}

// ---------------------------------------------------------------------------
// Construction

MainWindow::MainWindow(MainWindowOptions options, QWidget* parent) : QMainWindow(parent), options_(std::move(options)) {
    ::init_app_resources();
    dialogs_ = options_.dialogs ? options_.dialogs : std::make_shared<QtDialogs>(this);
    log_q_ = options_.log_q ? options_.log_q : std::make_shared<log::LogQueue>();

    setWindowTitle(QString::fromUtf8("%1 \u2013 v%2")
                       .arg(QString::fromLatin1(APP_NAME), QString::fromLatin1(update::CURRENT_APP_VERSION)));
    resize(1050, 780);

    dark_mode_ = false;
    apply_theme(false);

    {
        const Config cfg;
        dir_var_ = text_or(cfg.get({"directory", "watch_directories"}, ""));
        api_var_ = text_or(cfg.get({"whatsapp", "api_key"}, ""));
        sess_var_ = text_or(cfg.get({"whatsapp", "session"}, ""));
    }
    api_key_visible_ = false;

    log::info("Config loaded - Watch Directory: '{}'", dir_var_);
    log::info("Config loaded - API Key: '{}' (masked)", mask_api_key(api_var_));
    log::info("Config loaded - Session: '{}'", sess_var_);

    status_q_ = std::make_shared<status::StatusQueue>();

    create_menu();
    create_ui();
    start_threads();

    working_spinner_state_ = 0;
    working_spinner_id_ = nullptr;

    arm_pump(&MainWindow::process_status_queue);
    arm_pump(&MainWindow::process_log_queue);
}

MainWindow::~MainWindow() {
    // A window torn down without quit_app (tests) still stops its worker;
    // the worker's thread is never waited for.
    if (status_worker_ && status_worker_->is_running()) status_worker_->stop();
    if (tray_icon_) delete tray_icon_.data();
    if (tray_menu_) delete tray_menu_.data();
}

void MainWindow::start_threads() {
    status_worker_ = std::make_unique<status::StatusWorker>(status_q_, options_.worker_pauses, options_.worker_limits);
    status_worker_->start();

    if (options_.check_for_updates) {
        auto check = options_.check_for_updates;
        auto dialogs = dialogs_;
        QTimer::singleShot(options_.update_check_delay, this,
                           [check, dialogs] { start_update_check(check, dialogs, true); });
    }
}

// ---------------------------------------------------------------------------
// Theme

void MainWindow::apply_theme(bool dark) {
    colors_ = dark ? &DARK_PALETTE : &LIGHT_PALETTE;
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    setStyleSheet(style_sheet(*colors_, ui_font_family()));

    if (dir_listbox) {
        dir_listbox->setStyleSheet(plain_widget_style("QListWidget", *colors_, true));
        dir_listbox->setFont(main_font());
    }
    if (log_text) {
        log_text->setStyleSheet(plain_widget_style("QPlainTextEdit", *colors_, true));
        log_text->setFont(log_font());
    }
    if (tools_menu_ && help_menu_) {
        menuBar()->setStyleSheet(menu_style(*colors_));
        tools_menu_->setStyleSheet(menu_style(*colors_));
        help_menu_->setStyleSheet(menu_style(*colors_));
    }
}

void MainWindow::toggle_theme() {
    dark_mode_ = !dark_mode_;
    theme_btn->setChecked(dark_mode_);
    apply_theme(dark_mode_);
}

// ---------------------------------------------------------------------------
// Widgets

void MainWindow::create_menu() {
    tools_menu_ = menuBar()->addMenu(QStringLiteral("Tools"));
    tools_menu_->addAction(QStringLiteral("Check WhatsApp Status"), this, [this] { check_status(); });
    tools_menu_->addAction(QStringLiteral("Check for Updates"), this, [this] {
        if (!options_.check_for_updates) return;
        auto check = options_.check_for_updates;
        auto dialogs = dialogs_;
        start_update_check(check, dialogs, false);
    });
    help_menu_ = menuBar()->addMenu(QStringLiteral("Help"));
    help_menu_->addAction(QStringLiteral("Open Logs"), this, [this] { open_logs(); });
    menuBar()->setStyleSheet(menu_style(*colors_));
    tools_menu_->setStyleSheet(menu_style(*colors_));
    help_menu_->setStyleSheet(menu_style(*colors_));
}

void MainWindow::create_ui() {
    auto* main_frame = new QFrame;
    main_frame->setObjectName("main_frame");
    set_role(main_frame, role::FRAME);
    auto* main_layout = new QVBoxLayout(main_frame);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);

    header_ = create_header();
    main_layout->addWidget(header_);

    auto* body = new QFrame;
    body->setObjectName("body");
    set_role(body, role::FRAME);
    auto* body_layout = new QGridLayout(body);
    // The body's own 10 px and each group's 10 px margin.
    body_layout->setContentsMargins(20, 20, 20, 20);
    body_layout->setHorizontalSpacing(20);
    body_layout->addWidget(create_status_group(), 0, 0);
    body_layout->addWidget(create_settings_group(), 0, 1);
    body_layout->setColumnStretch(0, 2);
    body_layout->setColumnStretch(1, 1);
    body_layout->setRowStretch(0, 1);
    main_layout->addWidget(body, 1);
    body_ = body;

    auto* log_holder = new QFrame;
    set_role(log_holder, role::FRAME);
    auto* log_holder_layout = new QVBoxLayout(log_holder);
    log_holder_layout->setContentsMargins(10, 10, 10, 10);
    log_holder_layout->addWidget(create_log_group());
    main_layout->addWidget(log_holder, 1);
    log_holder_ = log_holder;

    footer_ = create_footer();
    main_layout->addWidget(footer_, 0);
    setCentralWidget(main_frame);
    main_frame_ = main_frame;
    main_frame->installEventFilter(this);

    // The plain widgets get their colours now; the focus outline keeps the
    // toolkit's colour until the first theme switch.
    dir_listbox->setStyleSheet(plain_widget_style("QListWidget", *colors_, false));
    log_text->setStyleSheet(plain_widget_style("QPlainTextEdit", *colors_, false));
}

QWidget* MainWindow::create_header() {
    auto* header = new QFrame;
    header->setObjectName("header");
    set_role(header, role::HEADER_FRAME);
    header->setFixedHeight(80);
    header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* outer = new QHBoxLayout(header);
    outer->setContentsMargins(25, 0, 25, 0);

    auto* inner = new QFrame;
    set_role(inner, role::HEADER_FRAME);
    auto* grid = new QGridLayout(inner);
    grid->setContentsMargins(0, 10, 0, 10);
    grid->setSpacing(0);

    auto* header_label = new QLabel;
    header_label->setObjectName("header_label");
    set_role(header_label, role::HEADER_LABEL);
    load_logo(header_label);
    grid->addWidget(header_label, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);

    auto* middle = new QFrame;
    set_role(middle, role::HEADER_FRAME);
    grid->addWidget(middle, 0, 1);
    grid->setColumnStretch(1, 1);

    theme_btn = new QPushButton(QString::fromUtf8("\U0001F319"));
    theme_btn->setObjectName("theme_btn");
    set_role(theme_btn, role::CHECK_BUTTON);
    theme_btn->setCheckable(true);
    theme_btn->setFocusPolicy(Qt::TabFocus);
    connect(theme_btn, &QPushButton::clicked, this, [this] { toggle_theme(); });
    grid->addWidget(theme_btn, 0, 2, Qt::AlignRight | Qt::AlignVCenter);

    outer->addWidget(inner);
    return header;
}

void MainWindow::load_logo(QLabel* header_label) {
    const std::string logo = text_or(Config().get({"gui", "logo_path"}, ""));
    bool shown = false;
    if (!logo.empty() && logo.find("data:image") != std::string::npos) {
        Result<QImage> image = decode_base64_image(logo_base64_part(logo), 200, 60);
        if (image) {
            logo_image_ = *image;
            logo_photo_ = QPixmap::fromImage(*image);
        }
        if (!image) {
            log::error("Error loading logo for GUI and tray: {}", image.error_message());
        } else if (logo_photo_.isNull()) {
            log::error("Error loading logo for GUI and tray: {}", "the image cannot be shown");
        } else {
            header_label->setPixmap(logo_photo_);
            setWindowIcon(QIcon(logo_photo_));
            QApplication::setWindowIcon(QIcon(logo_photo_));
            shown = true;
        }
    }
    if (!shown) {
        header_label->setText(QString::fromLatin1(APP_NAME));
        // Overrides the role's header font for the title text only.
        header_label->setStyleSheet(QStringLiteral("font: 24pt \"Segoe UI Semilight\";"));
    }
}

QWidget* MainWindow::create_status_group() {
    auto* group = new QGroupBox(QStringLiteral("Status"));
    group->setObjectName("status_group");
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    status_lbl = new QLabel(QString::fromUtf8("Initializing\u2026"));
    status_lbl->setObjectName("status_lbl");
    set_role(status_lbl, role::STATUS_LABEL);
    status_lbl->setAlignment(Qt::AlignCenter);
    status_lbl->setWordWrap(true);
    grid->addWidget(padded(status_lbl, 10, 10, 10, 10), 0, 0);

    qr_lbl = new QLabel;
    qr_lbl->setObjectName("qr_lbl");
    set_role(qr_lbl, role::LABEL);
    qr_lbl->setAlignment(Qt::AlignCenter);
    qr_lbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    grid->addWidget(padded(qr_lbl, 0, 10, 0, 10), 1, 0);
    grid->setRowStretch(1, 1);

    progress = new QProgressBar;
    progress->setObjectName("progress");
    progress->setOrientation(Qt::Horizontal);
    progress->setTextVisible(false);
    set_progress_running(false);
    grid->addWidget(padded(progress, 20, 20, 20, 20), 2, 0);
    return group;
}

QWidget* MainWindow::create_settings_group() {
    auto* group = new QGroupBox(QStringLiteral("Settings"));
    group->setObjectName("settings_group");
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    auto caption = [](const char* text) {
        auto* l = new QLabel(QString::fromLatin1(text));
        set_role(l, role::LABEL);
        return padded(l, 15, 15, 15, 5, Qt::AlignLeft);
    };
    auto button = [this](const char* text, const char* name, void (MainWindow::*handler)()) {
        // "&" would mark a keyboard mnemonic; the label shows it as written.
        auto* b = new QPushButton(QString::fromUtf8(text).replace(QLatin1Char('&'), QLatin1String("&&")));
        b->setObjectName(name);
        set_role(b, role::BUTTON);
        connect(b, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
        return b;
    };

    grid->addWidget(caption("Watch Directories"), 0, 0, 1, 2);

    auto* list_holder = new QFrame;
    set_role(list_holder, role::FRAME);
    auto* list_layout = new QHBoxLayout(list_holder);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(5);
    dir_listbox = new QListWidget;
    dir_listbox->setObjectName("dir_listbox");
    dir_listbox->setSelectionMode(QAbstractItemView::SingleSelection);
    dir_listbox->setFont(main_font());
    dir_listbox->setFrameShape(QFrame::NoFrame);
    dir_listbox->setFixedHeight(QFontMetrics(main_font()).lineSpacing() * 5 + 8);
    auto* list_bar = new QScrollBar(Qt::Vertical);
    list_bar->setObjectName("dir_scrollbar");
    link_scroll_bar(dir_listbox, list_bar);
    list_layout->addWidget(dir_listbox, 1);
    list_layout->addWidget(list_bar);
    for (const std::string& d : configuration::split_watch_directories(dir_var_)) dir_listbox->addItem(qs(d));
    grid->addWidget(padded(list_holder, 15, 2, 15, 2), 1, 0, 1, 2);

    auto* buttons = new QFrame;
    set_role(buttons, role::FRAME);
    auto* buttons_layout = new QHBoxLayout(buttons);
    buttons_layout->setContentsMargins(0, 0, 0, 0);
    buttons_layout->setSpacing(10);
    buttons_layout->addWidget(button("Add Folder", "add_btn", &MainWindow::add_directory), 1);
    buttons_layout->addWidget(button("Remove Selected", "remove_btn", &MainWindow::remove_directory), 1);
    grid->addWidget(padded(buttons, 15, 10, 15, 10), 2, 0, 1, 2);

    grid->addWidget(caption("API Key"), 3, 0, 1, 2);
    api_entry = new QLineEdit(qs(api_var_));
    api_entry->setObjectName("api_entry");
    set_role(api_entry, role::ENTRY);
    api_entry->setEchoMode(QLineEdit::Password);
    grid->addWidget(padded(api_entry, 15, 2, 5, 2), 4, 0);
    toggle_api_btn = button("\U0001F441\uFE0F", "toggle_api_btn", &MainWindow::toggle_api_key_visibility);
    grid->addWidget(padded(toggle_api_btn, 0, 2, 15, 2, Qt::AlignRight), 4, 1);

    grid->addWidget(caption("Session"), 5, 0, 1, 2);
    sess_entry = new QLineEdit(qs(sess_var_));
    sess_entry->setObjectName("sess_entry");
    set_role(sess_entry, role::ENTRY);
    grid->addWidget(padded(sess_entry, 15, 2, 15, 2), 6, 0, 1, 2);

    grid->addWidget(padded(button("Save & Restart Watcher", "save_btn", &MainWindow::save_config), 15, 25, 15, 5), 7, 0,
                    1, 2);
    grid->addWidget(padded(button("Logout", "logout_btn", &MainWindow::logout_session), 15, 5, 5, 25), 8, 0);
    grid->addWidget(padded(button("Restart", "restart_btn", &MainWindow::restart_session_action), 5, 5, 15, 25), 8, 1);
    grid->setRowStretch(9, 1);
    return group;
}

QWidget* MainWindow::create_log_group() {
    auto* group = new QGroupBox(QStringLiteral("Live Log"));
    group->setObjectName("log_group");
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    log_text = new QPlainTextEdit;
    log_text->setObjectName("log_text");
    log_text->setReadOnly(true);
    log_text->setFrameShape(QFrame::NoFrame);
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WordWrap);
    log_text->setFont(log_font());
    // Eight lines when there is room; the window's 780 px leave it less, and
    // it gives way first.
    log_text->setMinimumHeight(QFontMetrics(log_font()).lineSpacing() + 8);
    auto* bar = new QScrollBar(Qt::Vertical);
    bar->setObjectName("log_scrollbar");
    link_scroll_bar(log_text, bar);
    grid->addWidget(padded(log_text, 15, 15, 15, 15), 0, 0);
    grid->addWidget(padded(bar, 0, 15, 15, 15), 0, 1);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);
    return group;
}

QWidget* MainWindow::create_footer() {
    auto* footer = new QFrame;
    footer->setObjectName("footer");
    set_role(footer, role::FRAME);
    footer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* grid = new QGridLayout(footer);
    grid->setContentsMargins(10, 25, 10, 10);
    grid->setSpacing(0);
    const Config cfg;
    const std::pair<const char*, const char*> items[] = {
        {"Mobile", "mobile"}, {"Website", "website"}, {"Email", "email"}};
    int column = 0;
    for (const auto& [caption, key] : items) {
        const std::string value = text_or(cfg.get({"contact_details", key}, "N/A"), "N/A");
        auto* l = new QLabel(QString("%1: %2").arg(QString::fromLatin1(caption), qs(value)));
        l->setObjectName(QString("footer_%1").arg(QString::fromLatin1(key)));
        set_role(l, role::LABEL);
        grid->addWidget(l, 0, column, Qt::AlignLeft);
        grid->setColumnStretch(column, 1);
        ++column;
    }
    return footer;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == main_frame_ && event->type() == QEvent::Resize) share_extra_height();
    return QMainWindow::eventFilter(watched, event);
}

// The body and the Live Log share the height beyond what each asks for
// equally (Qt's stretch alone would share the whole height). Stretch factors
// in proportion to the wanted heights give each exactly its share.
void MainWindow::share_extra_height() {
    auto* layout = static_cast<QVBoxLayout*>(main_frame_->layout());
    const int body_wanted = body_->sizeHint().height();
    const int log_wanted = log_holder_->sizeHint().height();
    const int fixed = header_->height() + footer_->sizeHint().height();
    const int extra = std::max(0, main_frame_->height() - fixed - body_wanted - log_wanted);
    layout->setStretch(1, std::max(1, body_wanted + extra / 2));
    layout->setStretch(2, std::max(1, log_wanted + extra - extra / 2));
}

// ---------------------------------------------------------------------------
// Status and Live Log

void MainWindow::arm_pump(void (MainWindow::*pump)()) { QTimer::singleShot(options_.pump_interval, this, pump); }

void MainWindow::process_status_queue() {
    try {
        while (auto st = status_q_->try_pop()) update_ui(*st);
    } catch (...) {
        // The entry is lost; the rest waits for the next run.
    }
    arm_pump(&MainWindow::process_status_queue);
}

void MainWindow::process_log_queue() {
    try {
        // One insert for the whole run keeps a burst of lines cheap; each
        // message is still a line of its own.
        QString batch;
        bool any = false;
        while (auto msg = log_q_->try_pop()) {
            if (any) batch += QLatin1Char('\n');
            batch += qs(*msg);
            any = true;
        }
        if (any) append_log(batch);
    } catch (...) {
    }
    arm_pump(&MainWindow::process_log_queue);
}

void MainWindow::append_log(const QString& msg) {
    log_text->appendPlainText(msg);
    QScrollBar* bar = log_text->verticalScrollBar();
    bar->setValue(bar->maximum());
}

bool MainWindow::spinner_running() const { return working_spinner_id_ != nullptr; }

void MainWindow::stop_spinner() {
    if (working_spinner_id_) {
        working_spinner_id_->stop();
        working_spinner_id_->deleteLater();
        working_spinner_id_ = nullptr;
    }
    working_spinner_state_ = 0;
}

void MainWindow::_animate_working_status() {
    status_lbl->setText(QString::fromLatin1("%1 You are connected to WhatsApp and the file watcher is active.")
                            .arg(QString::fromLatin1(WORKING_SPINNER_CHARS[working_spinner_state_])));
    working_spinner_state_ = (working_spinner_state_ + 1) % static_cast<int>(WORKING_SPINNER_CHARS.size());
    if (!working_spinner_id_) {
        working_spinner_id_ = new QTimer(this);
        working_spinner_id_->setSingleShot(true);
        connect(working_spinner_id_, &QTimer::timeout, this, [this] { _animate_working_status(); });
    }
    working_spinner_id_->start(200);
}

void MainWindow::set_progress_running(bool running) {
    if (running) {
        if (progress->maximum() != 0) progress->setRange(0, 0);
    } else if (progress->maximum() == 0 || progress->value() != 0) {
        progress->setRange(0, 1);
        progress->setValue(0);
    }
}

void MainWindow::clear_qr() {
    qr_lbl->clear();
    qr_image_ = QPixmap();
}

void MainWindow::show_qr(const Result<QImage>& image) {
    status_lbl->setText(QStringLiteral("Please scan the QR code to connect to WhatsApp."));
    set_progress_running(false);
    QPixmap pixmap = image ? QPixmap::fromImage(*image) : QPixmap();
    if (image && !pixmap.isNull()) {
        qr_image_ = pixmap;
        qr_lbl->setPixmap(qr_image_);
        log::info("UI Status: Displaying QR code.");
    } else {
        clear_qr();
        status_lbl->setText(QStringLiteral("Failed to load QR image. Retrying..."));
        log::error("Error in QR display: {}", image ? std::string("the image cannot be shown") : image.error_message());
    }
}

void MainWindow::update_ui(const status::StatusMessage& message) {
    if (message.kind != status::StatusMessage::Kind::qr) return update_ui(status::to_text(message));
    if (spinner_running()) stop_spinner();
    show_qr(decode_shown_image(message.qr_image, 350, 350));
}

void MainWindow::update_ui(const std::string& st) {
    if (spinner_running() && st != "working") stop_spinner();

    if (st == "working") {
        clear_qr();
        set_progress_running(false);
        if (!spinner_running()) _animate_working_status();
        log::debug("UI Status: Connected and watching.");
    } else if (st.starts_with("qr:")) {
        show_qr(decode_base64_image(std::string_view(st).substr(3), 350, 350));
    } else if (st == "failed") {
        clear_qr();
        status_lbl->setText(QString::fromUtf8("WhatsApp session failed. Attempting to log out and restart\u2026"));
        log::warning("UI Status: Session failed, attempting restart.");
        set_progress_running(true);
    } else if (st == "scan") {
        clear_qr();
        status_lbl->setText(QStringLiteral("Failed to retrieve QR code. Retrying in 5 seconds..."));
        log::warning("UI Status: QR retrieval failed.");
        set_progress_running(true);
    } else {
        clear_qr();
        status_lbl->setText(QString::fromUtf8("Connecting to WhatsApp\u2026"));
        log::info("UI Status: Connecting ({}).", st);
        set_progress_running(true);
    }
}

// ---------------------------------------------------------------------------
// Settings and session actions

void MainWindow::check_status() {
    if (status_worker_) status_worker_->check_now();
}

void MainWindow::add_directory() {
    const std::optional<std::string> chosen = dialogs_->choose_folder();
    if (!chosen || chosen->empty()) return;
    const QString path = QDir::toNativeSeparators(QDir::cleanPath(qs(*chosen)));
    for (int i = 0; i < dir_listbox->count(); ++i) {
        if (dir_listbox->item(i)->text() == path) {
            dialogs_->show_info("Info", "Directory already in list.");
            return;
        }
    }
    dir_listbox->addItem(path);
}

void MainWindow::remove_directory() {
    const QList<QListWidgetItem*> selected = dir_listbox->selectedItems();
    if (selected.isEmpty()) return;
    delete selected.front();
}

void MainWindow::toggle_api_key_visibility() {
    if (!api_key_visible_) {
        api_entry->setEchoMode(QLineEdit::Normal);
        toggle_api_btn->setText(QString::fromUtf8("\U0001F648"));
        api_key_visible_ = true;
    } else {
        api_entry->setEchoMode(QLineEdit::Password);
        toggle_api_btn->setText(QString::fromUtf8("\U0001F441\uFE0F"));
        api_key_visible_ = false;
    }
}

void MainWindow::save_config() {
    try {
        Config cfg;
        QStringList rows;
        for (int i = 0; i < dir_listbox->count(); ++i) rows << dir_listbox->item(i)->text();
        const std::string dirs = rows.join(QLatin1Char(';')).toStdString();
        cfg.set({"directory", "watch_directories"}, dirs);
        dir_var_ = dirs;
        api_var_ = api_entry->text().toStdString();
        cfg.set({"whatsapp", "api_key"}, api_var_);
        sess_var_ = sess_entry->text().toStdString();
        cfg.set({"whatsapp", "session"}, sess_var_);
        std::string base_url = text_or(cfg.get({"whatsapp", "base_url"}, ""));
        if (base_url.empty()) base_url = configuration::installation_settings().default_base_url;
        cfg.set({"whatsapp", "base_url"}, base_url);
        cfg.save_config();
    } catch (const std::exception& e) {
        // Only a configuration folder that cannot be made gets here.
        log::error_trace("Error saving configuration: {}", e.what());
        dialogs_->show_error("Error", std::string("Failed to save configuration: ") + e.what());
        return;
    }
    dispatch::stop_watch_directory();
    dialogs_->show_info("Configuration Saved",
                        "Configuration has been saved successfully.\n\nWhatsApp status will re-check and the file "
                        "watcher will restart if connected.");
    check_status();
}

struct MainWindow::SessionAction {
    const char* confirm_title;
    const char* confirm_text;
    const char* done_log;
    const char* done_title;
    const char* done_text;
    const char* failed_log;
    const char* error_title;
    const char* error_text;
    bool restart;
};

void MainWindow::run_session_action(const SessionAction& a) {
    if (!dialogs_->ask_yes_no(a.confirm_title, a.confirm_text)) return;
    std::string api_key, session, base_url;
    try {
        const Config cfg;
        api_key = text_or(cfg.get({"whatsapp", "api_key"}, ""));
        session = text_or(cfg.get({"whatsapp", "session"}, ""));
        base_url = text_or(cfg.get({"whatsapp", "base_url"}, ""));
    } catch (const std::exception& e) {
        log::error(fmt::runtime(a.failed_log), e.what());
        dialogs_->show_error(a.error_title, fmt::format(fmt::runtime(a.error_text), e.what()));
        return;
    }
    if (api_key.empty() || session.empty()) {
        dialogs_->show_error("Error", "API Key or Session not configured.");
        return;
    }
    try {
        if (a.restart)
            (void)gateway::restart_session(api_key, session, base_url);
        else
            (void)gateway::logout(api_key, session, base_url);
    } catch (const std::exception& e) {
        log::error(fmt::runtime(a.failed_log), e.what());
        dialogs_->show_error(a.error_title, fmt::format(fmt::runtime(a.error_text), e.what()));
        return;
    }
    log::info(fmt::runtime(a.done_log));
    dialogs_->show_info(a.done_title, a.done_text);
    check_status();
}

void MainWindow::logout_session() {
    run_session_action({"Confirm Logout", "Are you sure you want to log out of the current WhatsApp session?",
                        "Logout command sent successfully.", "Logout",
                        "Logout command sent. The session should restart shortly.", "Logout failed: {}", "Logout Error",
                        "Failed to logout: {}", false});
}

void MainWindow::restart_session_action() {
    run_session_action({"Confirm Restart", "Are you sure you want to forcefully restart the current WhatsApp session?",
                        "Restart command sent successfully.", "Restart",
                        "Restart command sent. The session should restart shortly.", "Restart failed: {}",
                        "Restart Error", "Failed to restart: {}", true});
}

// ---------------------------------------------------------------------------
// Closing, quitting and the tray

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    on_closing();
}

void MainWindow::on_closing() {
    if (quitting_) return;
    if (!dispatch::watcher_active.load()) {
        quit_app();
        return;
    }
    const Dialogs::Answer answer = dialogs_->ask_yes_no_cancel(
        "Quit or Minimize",
        "WhatsApp is connected and watching.\n\nDo you want to quit the application completely (Yes),\nor "
        "minimize it to the system tray (No)?");
    if (answer == Dialogs::Answer::Yes) {
        quit_app();
    } else if (answer == Dialogs::Answer::No) {
        const bool tray =
            options_.tray_available ? options_.tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
        if (!tray) {
            // Hiding the window without a tray would leave nothing to bring
            // it back with.
            log::warning("System tray is not available; the window stays open.");
            return;
        }
        hide();
        create_tray_icon();
        log::info("Application minimized to system tray.");
    }
}

void MainWindow::quit_app() {
    if (quitting_) return;
    quitting_ = true;
    log::info("Quitting application...");
    dispatch::stop_watch_directory();
    if (status_worker_ && status_worker_->is_running()) status_worker_->stop();
    stop_tray_icon();
    hide();
    deleteLater();
}

void MainWindow::create_tray_icon() {
    if (tray_icon_) return;
    const QImage image = logo_image_ ? *logo_image_ : draw_letter_icon(QChar(QLatin1Char(APP_NAME[0])).toUpper());

    tray_menu_ = new QMenu(this);
    tray_menu_->addAction(QStringLiteral("Show Dorvane"), this, [this] { show_window(); });
    tray_menu_->addAction(QStringLiteral("Check WhatsApp Status"), this,
                          [this] { QMetaObject::invokeMethod(this, &MainWindow::check_status, Qt::QueuedConnection); });
    tray_menu_->addAction(QStringLiteral("Open Logs"), this,
                          [this] { QMetaObject::invokeMethod(this, &MainWindow::open_logs, Qt::QueuedConnection); });
    tray_menu_->addAction(QStringLiteral("Quit"), this, [this] { quit_app_from_tray(); });

    tray_icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image)), this);
    tray_icon_->setObjectName(QString::fromLatin1(APP_NAME));
    tray_icon_->setToolTip(QStringLiteral("Dorvane Watcher"));
    tray_icon_->setContextMenu(tray_menu_);
    tray_icon_->show();
    log::info("System tray icon started.");
}

void MainWindow::stop_tray_icon() {
    if (!tray_icon_) return;
    tray_icon_->hide();
    // Deferred: this may run inside one of the menu's own actions.
    tray_icon_->deleteLater();
    if (tray_menu_) tray_menu_->deleteLater();
    tray_icon_ = nullptr;
    tray_menu_ = nullptr;
}

void MainWindow::show_window() {
    QMetaObject::invokeMethod(this, &MainWindow::_show_window_on_main_thread, Qt::QueuedConnection);
}

void MainWindow::quit_app_from_tray() {
    log::info("Quit initiated from system tray.");
    QMetaObject::invokeMethod(this, &MainWindow::quit_app, Qt::QueuedConnection);
}

void MainWindow::_show_window_on_main_thread() {
    show();
    raise();
    activateWindow();
    if (tray_icon_) {
        stop_tray_icon();
        log::info("System tray icon stopped, main window restored.");
    }
}

void MainWindow::open_logs() {
    if (options_.open_folder)
        options_.open_folder(options_.log_base_dir);
    else
        (void)platform::open_folder(options_.log_base_dir);
}

}  // namespace dorvane::app
