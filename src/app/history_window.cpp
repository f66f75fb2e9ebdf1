#include "app/history_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "common/worker.h"
#include "dispatch/resend.h"
#include "history/failure_class.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "util/data_url.h"

namespace dorvane::app {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A pending row whose last try is older than this was left by an ended
// process: a send never takes so long.
constexpr auto kInFlight = std::chrono::minutes(5);

}  // namespace

QString history_time_text(const history::Row& row) {
    return qs(log::format_local_time(row.entry.when, "%Y-%m-%d %H:%M:%S"));
}

QString history_voucher_text(const history::Row& row) {
    const auto& e = row.entry;
    if (e.voucher_type.empty()) return qs(e.trn_no);
    if (e.trn_no.empty()) return qs(e.voucher_type);
    return qs(e.voucher_type + " " + e.trn_no);
}

QString history_status_text(const history::Row& row, history::TimePoint now) {
    switch (row.status) {
        case history::SendStatus::sent:
            return QStringLiteral("Sent");
        case history::SendStatus::failed:
            return QStringLiteral("Failed");
        case history::SendStatus::pending:
            return row.last_try + kInFlight < now ? QStringLiteral("Interrupted") : QStringLiteral("Sending");
    }
    return {};
}

QString history_reason_text(const history::Row& row, history::TimePoint now) {
    QString reason;
    if (row.status == history::SendStatus::failed)
        reason = qs(history::failure_reason(row.failure, row.status_code.value_or(0), row.response));
    else if (row.status == history::SendStatus::pending && row.last_try + kInFlight < now)
        reason = QStringLiteral("Dorvane ended during the send (may have been delivered)");
    if (row.attempts > 1) {
        const QString tries = QStringLiteral("%1 attempts").arg(row.attempts);
        reason = reason.isEmpty() ? tries : reason + QStringLiteral("; ") + tries;
    }
    return reason;
}

// ---- HistoryModel

HistoryModel::HistoryModel(std::shared_ptr<history::History> history, int page_size, QObject* parent)
    : QAbstractTableModel(parent), history_(std::move(history)), page_size_(page_size) {}

void HistoryModel::set_filter(history::Filter filter) {
    filter_ = std::move(filter);
    reload();
}

void HistoryModel::reload() {
    beginResetModel();
    history::Page page = history_->page(filter_, 0, page_size_);
    rows_ = std::move(page.rows);
    counts_ = page.counts;
    endResetModel();
}

std::int64_t HistoryModel::total() const {
    if (!filter_.status) return counts_.all;
    switch (*filter_.status) {
        case history::SendStatus::sent:
            return counts_.sent;
        case history::SendStatus::failed:
            return counts_.failed;
        case history::SendStatus::pending:
            return counts_.pending;
    }
    return 0;
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const history::Row& r = rows_[static_cast<std::size_t>(index.row())];
    const auto now = history::Clock::now();
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case Time:
                return history_time_text(r);
            case Voucher:
                return history_voucher_text(r);
            case Party:
                return qs(r.entry.party);
            case Number:
                return qs(r.entry.number);
            case Status:
                return history_status_text(r, now);
            case Reason:
                return history_reason_text(r, now);
            default:
                return {};
        }
    }
    if (role == Qt::ToolTipRole && index.column() == Reason && !r.response.empty()) return qs(r.response);
    if (role == Qt::ToolTipRole && index.column() == Voucher) return qs(r.entry.document_path);
    return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case Time:
            return QStringLiteral("Time");
        case Voucher:
            return QStringLiteral("Voucher");
        case Party:
            return QStringLiteral("Party");
        case Number:
            return QStringLiteral("Number");
        case Status:
            return QStringLiteral("Status");
        case Reason:
            return QStringLiteral("Reason");
        default:
            return {};
    }
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && static_cast<std::int64_t>(rows_.size()) < total();
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid()) return;
    auto more = history_->query(filter_, static_cast<std::int64_t>(rows_.size()), page_size_);
    if (more.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(more.size()) - 1);
    for (auto& r : more) rows_.push_back(std::move(r));
    endInsertRows();
}

// ---- HistoryWindow

HistoryWindow::HistoryWindow(std::shared_ptr<history::History> history, HistoryWindowOptions options, QWidget* parent)
    : QDialog(parent), history_(std::move(history)), options_(std::move(options)) {
    setWindowTitle(QStringLiteral("Sent History"));
    setObjectName(QStringLiteral("history_window"));
    resize(960, 560);

    filter_edit_ = new QLineEdit;
    filter_edit_->setObjectName(QStringLiteral("history_filter"));
    filter_edit_->setPlaceholderText(QStringLiteral("Filter: voucher, party, number…"));
    filter_edit_->setClearButtonEnabled(true);
    status_filter_ = new QComboBox;
    status_filter_->setObjectName(QStringLiteral("history_status_filter"));
    status_filter_->addItem(QStringLiteral("All"));
    status_filter_->addItem(QStringLiteral("Sent"));
    status_filter_->addItem(QStringLiteral("Failed"));
    status_filter_->addItem(QStringLiteral("Pending"));
    auto* filters = new QHBoxLayout;
    filters->addWidget(filter_edit_, 1);
    filters->addWidget(status_filter_);

    model_ = new HistoryModel(history_, options_.page_size, this);
    table_ = new QTableView;
    table_->setObjectName(QStringLiteral("history_table"));
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(HistoryModel::Time, 150);
    table_->setColumnWidth(HistoryModel::Voucher, 140);
    table_->setColumnWidth(HistoryModel::Party, 180);
    table_->setColumnWidth(HistoryModel::Number, 130);
    table_->setColumnWidth(HistoryModel::Status, 90);

    counts_lbl_ = new QLabel;
    counts_lbl_->setObjectName(QStringLiteral("history_counts"));
    resend_btn_ = new QPushButton(QStringLiteral("Resend"));
    open_btn_ = new QPushButton(QStringLiteral("Open Document"));
    export_btn_ = new QPushButton(QStringLiteral("Export CSV…"));
    auto* close_btn = new QPushButton(QStringLiteral("Close"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(counts_lbl_, 1);
    buttons->addWidget(resend_btn_);
    buttons->addWidget(open_btn_);
    buttons->addWidget(export_btn_);
    buttons->addWidget(close_btn);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(table_, 1);
    layout->addLayout(buttons);

    filter_timer_ = new QTimer(this);
    filter_timer_->setSingleShot(true);
    filter_timer_->setInterval(static_cast<int>(options_.filter_delay.count()));
    connect(filter_timer_, &QTimer::timeout, this, [this] { apply_filter(); });
    connect(filter_edit_, &QLineEdit::textChanged, this, [this] { filter_timer_->start(); });
    connect(status_filter_, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { update_buttons(); });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { update_buttons(); });
    connect(resend_btn_, &QPushButton::clicked, this, [this] { resend_selected(); });
    connect(open_btn_, &QPushButton::clicked, this, [this] { open_selected_document(); });
    connect(export_btn_, &QPushButton::clicked, this, [this] { export_csv(); });
    connect(close_btn, &QPushButton::clicked, this, &QDialog::close);
    connect(table_, &QTableView::doubleClicked, this, [this] { open_selected_document(); });

    reload();
}

HistoryWindow::~HistoryWindow() = default;

void HistoryWindow::reload() {
    model_->reload();
    update_counts();
}

void HistoryWindow::apply_filter() {
    filter_timer_->stop();
    history::Filter f;
    f.text = filter_edit_->text().trimmed().toStdString();
    switch (status_filter_->currentIndex()) {
        case 1:
            f.status = history::SendStatus::sent;
            break;
        case 2:
            f.status = history::SendStatus::failed;
            break;
        case 3:
            f.status = history::SendStatus::pending;
            break;
        default:
            break;
    }
    model_->set_filter(std::move(f));
    update_counts();
}

void HistoryWindow::update_counts() {
    const history::Counts& c = model_->counts();
    counts_lbl_->setText(QStringLiteral("%1 rows · %2 sent · %3 failed · %4 pending")
                             .arg(c.all)
                             .arg(c.sent)
                             .arg(c.failed)
                             .arg(c.pending));
}

std::vector<int> HistoryWindow::selected_rows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

namespace {

// Failed, or left pending by an interrupted run.
bool resendable(const history::Row& row, history::TimePoint now) {
    return row.status == history::SendStatus::failed ||
           (row.status == history::SendStatus::pending && row.last_try + kInFlight < now);
}

}  // namespace

void HistoryWindow::update_buttons() {
    bool any_failed = false;
    const auto rows = selected_rows();
    const auto now = history::Clock::now();
    for (int r : rows) any_failed = any_failed || resendable(model_->row_at(r), now);
    resend_btn_->setEnabled(any_failed && !resend_running_);
    open_btn_->setEnabled(rows.size() == 1 && !model_->row_at(rows.front()).entry.document_path.empty());
}

void HistoryWindow::resend_selected() {
    if (resend_running_) return;
    // Oldest first: the customer gets them in the order they were meant to go.
    std::vector<std::int64_t> ids;
    const auto now = history::Clock::now();
    for (int r : selected_rows())
        if (resendable(model_->row_at(r), now)) ids.push_back(model_->row_at(r).id);
    if (ids.empty()) return;
    std::sort(ids.begin(), ids.end());

    bool doubtful = false;
    bool changed = false;
    for (int r : selected_rows()) {
        const history::Row& row = model_->row_at(r);
        if (!resendable(row, now)) continue;
        doubtful = doubtful || row.failure == history::FailureClass::may_have_reached ||
                   row.status == history::SendStatus::pending;
        changed = changed || dispatch::document_changed(row).value_or(false);
    }
    if (doubtful && options_.dialogs &&
        !options_.dialogs->ask_yes_no(
            "Resend",
            "Some of the selected vouchers may have reached the customer already (the gateway did not answer "
            "in time or reported an error of its own). Send them again anyway?"))
        return;
    if (changed && options_.dialogs &&
        !options_.dialogs->ask_yes_no("Resend",
                                      "The document of some selected vouchers has changed since it was first sent. "
                                      "Send it as it is now?"))
        return;

    resend_running_ = true;
    update_buttons();
    auto resend = options_.resend ? options_.resend : [](history::History& h, const std::vector<std::int64_t>& rows) {
        dispatch::resend_rows(h, rows);
    };
    QPointer<HistoryWindow> self(this);
    // The history and the ids are shared with the thread, so closing the
    // window during a resend leaves nothing dangling.
    const Status started = resend_worker_.start(
        "dorvane-resend", [history = history_, ids = std::move(ids), resend = std::move(resend), self](std::stop_token) {
            try {
                resend(*history, ids);
            } catch (const std::exception& e) {
                log::error("Resend failed: {}", e.what());
            }
            // The window hears back however the resend ended.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self] {
                    if (!self) return;
                    self->resend_running_ = false;
                    self->reload();
                    Q_EMIT self->resend_finished();
                },
                Qt::QueuedConnection);
        });
    if (!started) {
        log::error("Resend could not start: {}", started.error_message());
        resend_running_ = false;
        update_buttons();
    }
}

void HistoryWindow::open_selected_document() {
    const auto rows = selected_rows();
    if (rows.size() != 1) return;
    const std::string& text = model_->row_at(rows.front()).entry.document_path;
    const auto document = platform::from_utf8(text);
    // Only what a send would take, and only under a PDF document's name:
    // the row may name any file, and the system opens a file by its name.
    const util::DocumentOpen checked = util::open_document(document);
    if (checked.outcome == util::DocumentOpen::Outcome::missing) {
        if (options_.dialogs) options_.dialogs->show_warning("Open Document", "The document " + text + " is gone.");
        return;
    }
    if (checked.outcome != util::DocumentOpen::Outcome::opened || !text::iends_with_ascii(text, ".pdf")) {
        if (options_.dialogs)
            options_.dialogs->show_warning("Open Document", text + " is not a PDF document, so it was not opened.");
        return;
    }
    Status opened;
    if (options_.open_document) {
        if (!options_.open_document(document)) opened = make_error("No program could open it.");
    } else {
        opened = platform::open_pdf(document);
    }
    if (!opened && options_.dialogs)
        options_.dialogs->show_error("Open Document", "Cannot open " + text + ": " + opened.error_message());
}

void HistoryWindow::export_csv() {
    const std::string day = log::format_local_time(history::Clock::now(), "%Y-%m-%d");
    const auto suggested = platform::home_dir() / platform::from_utf8("sent-history-" + day + ".csv");
    std::optional<std::filesystem::path> file;
    if (options_.choose_csv_file) {
        file = options_.choose_csv_file(suggested);
    } else {
        const QString chosen = QFileDialog::getSaveFileName(
            this, QStringLiteral("Export CSV"), qs(platform::to_utf8(suggested)), QStringLiteral("CSV files (*.csv)"));
        if (!chosen.isEmpty()) file = platform::from_utf8(chosen.toStdString());
    }
    if (!file || export_running_) return;
    // Off the window's thread: a long list is written while the window
    // stays usable; the button shows how far it has come.
    export_running_ = true;
    export_btn_->setEnabled(false);
    const QString idle_text = export_btn_->text();
    export_btn_->setText(QStringLiteral("Exporting…"));
    QPointer<HistoryWindow> self(this);
    auto finish = [self, idle_text, target = *file](const Status& written) {
        if (!self) return;
        self->export_running_ = false;
        self->export_btn_->setText(idle_text);
        self->export_btn_->setEnabled(true);
        if (self->options_.dialogs) {
            if (!written)
                self->options_.dialogs->show_error("Export CSV",
                                                   "The list could not be written: " + written.error_message());
            else
                self->options_.dialogs->show_info("Export CSV",
                                                  "The list has been written to " + platform::to_utf8(target) + ".");
        }
        Q_EMIT self->export_finished();
    };
    const Status started = export_worker_.start(
        "dorvane-export", [history = history_, target = *file, filter = model_->filter(), self, finish](std::stop_token) {
            Status written;
            try {
                written = history->export_csv(target, filter, [self](std::int64_t done, std::int64_t total) {
                    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, percent] {
                            if (self && self->export_running_)
                                self->export_btn_->setText(QStringLiteral("Exporting… %1%").arg(percent));
                        },
                        Qt::QueuedConnection);
                });
            } catch (const std::exception& e) {
                written = make_error(e.what());
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [finish, written] { finish(written); }, Qt::QueuedConnection);
        });
    if (!started) finish(make_error(started.error_message()));
}

}  // namespace dorvane::app
