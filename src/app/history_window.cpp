#include "app/history_window.h"

#include <QBrush>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "app/background_tasks.h"
#include "common/log.h"
#include "common/text.h"
#include "common/worker.h"
#include "dispatch/resend.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "util/data_url.h"

namespace dorvane::app {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A pending row whose last try is older than this was left by an ended
// process: a send never takes so long.
constexpr auto kInFlight = std::chrono::minutes(5);

// How long a new resend or export waits for the thread of the last one,
// which has posted its result and is returning.
constexpr auto kLastRunEnds = std::chrono::seconds(1);

enum class Look { sent, failed, pending };

Look look_of(const history::Row& row) {
    switch (row.status) {
        case history::SendStatus::sent:
            return Look::sent;
        case history::SendStatus::failed:
            return Look::failed;
        case history::SendStatus::pending:
            break;
    }
    return Look::pending;
}

// The status colours, each readable on its palette's list background.
QColor look_color(Look look, bool dark) {
    switch (look) {
        case Look::sent:
            return QColor(QString::fromLatin1(dark ? "#30D158" : "#1E7B34"));
        case Look::failed:
            return QColor(QString::fromLatin1(dark ? "#FF453A" : "#C4001A"));
        case Look::pending:
            break;
    }
    return QColor(QString::fromLatin1(dark ? "#FFB340" : "#A04800"));
}

// "Read ✓✓" in the blue of read ticks; "Not delivered" as a failure.
QColor delivery_color(history::Delivery delivery, bool dark) {
    switch (delivery) {
        case history::Delivery::read:
            return QColor(QString::fromLatin1(dark ? "#5AC8FA" : "#0A6ED1"));
        case history::Delivery::not_delivered:
            return look_color(Look::failed, dark);
        default:
            return {};
    }
}

// A failed row's whole line is tinted, so that failures stand out in a long
// list of sends.
QColor failed_row_tint(bool dark) { return QColor(QString::fromLatin1(dark ? "#3A1E1E" : "#FDECEC")); }

// A disc in the status colour with a tick, a cross or a dot; drawn at the
// size the list shows it.
QIcon look_icon(Look look, bool dark) {
    constexpr int side = 14;
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(look_color(look, dark));
    p.drawEllipse(QRectF(1, 1, side - 2, side - 2));
    QPen mark(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mark);
    p.setBrush(Qt::NoBrush);
    switch (look) {
        case Look::sent:
            p.drawPolyline(QPolygonF({QPointF(4, 7.2), QPointF(6.2, 9.4), QPointF(10, 4.8)}));
            break;
        case Look::failed:
            p.drawLine(QPointF(4.6, 4.6), QPointF(9.4, 9.4));
            p.drawLine(QPointF(9.4, 4.6), QPointF(4.6, 9.4));
            break;
        case Look::pending:
            p.drawLine(QPointF(7, 4), QPointF(7, 7));
            p.drawLine(QPointF(7, 7), QPointF(9.2, 8.6));
            break;
    }
    p.end();
    return QIcon(pixmap);
}

}  // namespace

QString history_time_text(const history::Row& row) {
    return qs(log::format_local_time(row.entry.when, "%Y-%m-%d %H:%M:%S"));
}

QString voucher_type_words(const std::string& type) {
    QString words = qs(type).replace(QLatin1Char('_'), QLatin1Char(' ')).simplified();
    if (!words.isEmpty()) words[0] = words[0].toUpper();
    return words;
}

QString history_voucher_text(const history::Row& row) {
    const auto& e = row.entry;
    const QString type = voucher_type_words(e.voucher_type);
    if (type.isEmpty()) return qs(e.trn_no);
    if (e.trn_no.empty()) return type;
    return type + QLatin1Char(' ') + qs(e.trn_no);
}

QString history_number_text(const history::Row& row) {
    const std::string& chat = row.entry.chat_id;
    if (!chat.empty()) return qs(chat.substr(0, chat.find('@')));
    return qs(row.entry.number);
}

QString history_counts_text(const history::Counts& c, const std::optional<history::SendStatus>& status) {
    using history::SendStatus;
    const struct {
        SendStatus status;
        std::int64_t n;
        const char* word;
    } parts[] = {{SendStatus::sent, c.sent, "sent"},
                 {SendStatus::failed, c.failed, "failed"},
                 {SendStatus::pending, c.pending, "pending"}};
    std::int64_t rows = c.all;
    if (status)
        for (const auto& p : parts)
            if (p.status == *status) rows = p.n;
    if (rows == 0) return QStringLiteral("No rows");
    QString text = QStringLiteral("%1 %2").arg(rows).arg(rows == 1 ? QStringLiteral("row") : QStringLiteral("rows"));
    for (const auto& p : parts) {
        if ((status && *status != p.status) || p.n == 0) continue;
        text += QStringLiteral(" \u00b7 %1 %2").arg(p.n).arg(QString::fromLatin1(p.word));
    }
    return text;
}

bool resend_can_work(const history::Row& row, history::TimePoint now) {
    switch (row.status) {
        case history::SendStatus::sent:
            return true;  // after the user confirms: "it never arrived"
        case history::SendStatus::pending:
            // Only one left by an interrupted run; one being sent is not.
            if (row.last_try + kInFlight >= now) return false;
            break;
        case history::SendStatus::failed:
            break;
    }
    // A number that was refused as invalid (no chat id) stays invalid.
    if (row.entry.chat_id.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(platform::from_utf8(row.entry.document_path), ec);
}

QString history_status_text(const history::Row& row, history::TimePoint now) {
    switch (row.status) {
        case history::SendStatus::sent:
            return QStringLiteral("Sent");
        case history::SendStatus::failed:
            return QStringLiteral("Failed");
        case history::SendStatus::pending:
            // With a last try at 10:00:00 the row reads "Sending" up to and including 10:05:00 and
            // "Interrupted" after that. history_reason_text repeats this test, and the two must
            // stay the same or the Status and Reason columns would disagree.
            return row.last_try + kInFlight < now ? QStringLiteral("Interrupted") : QStringLiteral("Sending");
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return {};
}

QString history_delivery_text(const history::Row& row) { return qs(std::string(history::delivery_text(row.delivery))); }

QString history_delivery_tooltip(const history::Row& row) {
    if (row.delivery == history::Delivery::none) return {};
    QStringList lines;
    const auto at = [](const char* step, history::TimePoint t) {
        return QStringLiteral("%1 %2").arg(QLatin1String(step), qs(log::format_local_time(t, "%Y-%m-%d %H:%M:%S")));
    };
    lines << at("Sent", row.last_try);
    if (row.delivered_at) lines << at("Delivered", *row.delivered_at);
    if (row.read_at) lines << at("Read", *row.read_at);
    if (row.failed_at) lines << at("Not delivered", *row.failed_at);
    if (!row.delivery_note.empty()) lines << qs(row.delivery_note);
    return lines.join(QLatin1Char('\n'));
}

QString undelivered_counts_text(std::optional<std::int64_t> total, std::int64_t loaded, bool more) {
    const std::int64_t n = total ? *total : loaded;
    if (n == 0) return QStringLiteral("No rows not delivered after 1 hour");
    return QStringLiteral("%1%2 %3 not delivered after 1 hour")
        .arg(n)
        .arg(!total && more ? QStringLiteral("+") : QString())
        .arg(n == 1 && !(!total && more) ? QStringLiteral("row") : QStringLiteral("rows"));
}

QString history_reason_text(const history::Row& row, history::TimePoint now) {
    QString reason;
    if (row.status == history::SendStatus::failed)
        reason = qs(history::outcome_text(row));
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
    more_undelivered_ = static_cast<std::int64_t>(page.rows.size()) >= page_size_;
    rows_ = std::move(page.rows);
    counts_ = page.counts;
    read_undelivered_total();
    endResetModel();
}

void HistoryModel::read_undelivered_total() {
    undelivered_total_.reset();
    // The filter's own rule: sent over an hour ago, whenever that was.
    if (filter_.undelivered_after_hour && filter_.text.empty())
        undelivered_total_ = history_->undelivered_count(history::TimePoint{}, std::chrono::hours(1));
}

bool HistoryModel::refresh() {
    const auto want = std::max<std::int64_t>(page_size_, static_cast<std::int64_t>(rows_.size()));
    history::Page page = history_->page(filter_, 0, want);
    const auto same_counts = [](const history::Counts& a, const history::Counts& b) {
        return a.all == b.all && a.sent == b.sent && a.failed == b.failed && a.pending == b.pending;
    };
    const auto same_row = [](const history::Row& a, const history::Row& b) {
        return a.id == b.id && a.status == b.status && a.attempts == b.attempts && a.last_try == b.last_try &&
               a.outcome == b.outcome && a.delivery == b.delivery && a.delivered_at == b.delivered_at &&
               a.read_at == b.read_at && a.failed_at == b.failed_at && a.delivery_note == b.delivery_note;
    };
    if (same_counts(page.counts, counts_) && page.rows.size() == rows_.size() &&
        std::equal(rows_.begin(), rows_.end(), page.rows.begin(), same_row))
        return false;
    beginResetModel();
    more_undelivered_ = static_cast<std::int64_t>(page.rows.size()) >= want;
    rows_ = std::move(page.rows);
    counts_ = page.counts;
    read_undelivered_total();
    endResetModel();
    return true;
}

void HistoryModel::set_dark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    if (!rows_.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

std::int64_t HistoryModel::total() const {
    if (filter_.undelivered_after_hour) {
        // The counts do not know this filter: the rows go on while a page
        // comes back full.
        if (undelivered_total_) return *undelivered_total_;
        return static_cast<std::int64_t>(rows_.size()) + (more_undelivered_ ? 1 : 0);
    }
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

// A table has no child rows, so a valid parent must give 0; otherwise Qt would treat the cells as
// branches of a tree.
int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const history::Row& r = rows_[static_cast<std::size_t>(index.row())];
    const auto now = history::Clock::now();
    const auto text = [&]() -> QString {
        switch (index.column()) {
            case Time:
                return history_time_text(r);
            case Voucher:
                return history_voucher_text(r);
            case Party:
                return qs(r.entry.party);
            case Number:
                return history_number_text(r);
            case Status:
                return history_status_text(r, now);
            case Delivery:
                return history_delivery_text(r);
            case Reason:
                return history_reason_text(r, now);
            default:
                return {};
        }
    };
    switch (role) {
        case Qt::DisplayRole:
            return text();
        case Qt::ToolTipRole: {
            // The whole text of a cell the column may cut short; the
            // gateway's own words below a failure's reason.
            QString tip = text();
            if (index.column() == Reason && r.status == history::SendStatus::failed && !r.response.empty())
                tip += QLatin1Char('\n') + qs(r.response);
            if (index.column() == Voucher && !r.entry.document_path.empty())
                tip += QLatin1Char('\n') + qs(r.entry.document_path);
            if (index.column() == Delivery) tip = history_delivery_tooltip(r);
            return tip.isEmpty() ? QVariant() : QVariant(tip);
        }
        case Qt::ForegroundRole:
            if (index.column() == Status) return QBrush(look_color(look_of(r), dark_));
            if (index.column() == Delivery) {
                const QColor colour = delivery_color(r.delivery, dark_);
                if (colour.isValid()) return QBrush(colour);
            }
            return {};
        case Qt::FontRole:
            if (index.column() == Status) {
                QFont bold;
                bold.setBold(true);
                return bold;
            }
            return {};
        case Qt::DecorationRole:
            if (index.column() == Status) return look_icon(look_of(r), dark_);
            return {};
        case Qt::BackgroundRole:
            if (r.status == history::SendStatus::failed) return QBrush(failed_row_tint(dark_));
            return {};
        default:
            return {};
    }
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
        case Delivery:
            return QStringLiteral("Delivery");
        case Reason:
            return QStringLiteral("Reason");
        default:
            return {};
    }
}

// With 200 rows loaded out of 450 the view may ask for more; at 450 it stops asking.
bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && static_cast<std::int64_t>(rows_.size()) < total();
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid()) return;
    auto more = history_->query(filter_, static_cast<std::int64_t>(rows_.size()), page_size_);
    more_undelivered_ = static_cast<std::int64_t>(more.size()) >= page_size_;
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
    status_filter_->addItem(QStringLiteral("Not delivered after 1 hour"));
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
    // The short columns take what their text needs; voucher, party and
    // reason share the rest of the width, a long text cut with "…" and
    // whole in its tooltip.
    table_->setTextElideMode(Qt::ElideRight);
    QHeaderView* header = table_->horizontalHeader();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(60);
    for (int c : {HistoryModel::Time, HistoryModel::Number, HistoryModel::Status, HistoryModel::Delivery})
        header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    for (int c : {HistoryModel::Voucher, HistoryModel::Party, HistoryModel::Reason})
        header->setSectionResizeMode(c, QHeaderView::Stretch);

    counts_label_ = new QLabel;
    counts_label_->setObjectName(QStringLiteral("history_counts"));
    resend_button_ = new QPushButton(QStringLiteral("Resend"));
    open_button_ = new QPushButton(QStringLiteral("Open Document"));
    export_button_ = new QPushButton(QStringLiteral("Export CSV…"));
    auto* close_button = new QPushButton(QStringLiteral("Close"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(counts_label_, 1);
    buttons->addWidget(resend_button_);
    buttons->addWidget(open_button_);
    buttons->addWidget(export_button_);
    buttons->addWidget(close_button);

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
    // A page loaded by scrolling changes the count the not-delivered filter
    // knows.
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this] { update_counts(); });
    connect(resend_button_, &QPushButton::clicked, this, [this] { resend_selected(); });
    connect(open_button_, &QPushButton::clicked, this, [this] { open_selected_document(); });
    connect(export_button_, &QPushButton::clicked, this, [this] { export_csv(); });
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);
    connect(table_, &QTableView::doubleClicked, this, [this] { open_selected_document(); });

    // New sends and failures appear while the window is open.
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setInterval(static_cast<int>(options_.refresh_interval.count()));
    connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
    refresh_timer_->start();

    reload();
}

void HistoryWindow::refresh() {
    // What the user has selected and looks at survives the new rows: the
    // selection by row id, the view by the row at its top (at the very top
    // the view follows the newest rows).
    std::vector<std::int64_t> selected;
    for (int r : selected_rows()) selected.push_back(model_->row_at(r).id);
    const QModelIndex current = table_->currentIndex();
    const std::int64_t current_id = current.isValid() ? model_->row_at(current.row()).id : -1;
    const int current_column = current.isValid() ? current.column() : 0;
    const bool at_top = table_->verticalScrollBar()->value() == 0;
    const QModelIndex top = table_->indexAt(QPoint(1, 1));
    const std::int64_t top_id = top.isValid() ? model_->row_at(top.row()).id : -1;

    if (!model_->refresh()) return;
    update_counts();

    QItemSelection selection;
    int current_row = -1;
    int top_row = -1;
    for (int r = 0; r < model_->rowCount(); ++r) {
        const std::int64_t id = model_->row_at(r).id;
        if (std::find(selected.begin(), selected.end(), id) != selected.end())
            selection.select(model_->index(r, 0), model_->index(r, HistoryModel::ColumnCount - 1));
        if (id == current_id) current_row = r;
        if (id == top_id) top_row = r;
    }
    if (current_row >= 0)
        table_->selectionModel()->setCurrentIndex(model_->index(current_row, current_column),
                                                  QItemSelectionModel::NoUpdate);
    table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (at_top || top_row < 0)
        table_->scrollToTop();
    else
        table_->scrollTo(model_->index(top_row, 0), QAbstractItemView::PositionAtTop);
    update_buttons();
}

void HistoryWindow::set_dark(bool dark) { model_->set_dark(dark); }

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
        case 4:
            f.undelivered_after_hour = true;
            break;
        default:
            break;
    }
    model_->set_filter(std::move(f));
    update_counts();
}

void HistoryWindow::update_counts() {
    if (model_->filter().undelivered_after_hour)
        counts_label_->setText(
            undelivered_counts_text(model_->undelivered_total(), model_->rowCount(), model_->more_undelivered()));
    else
        counts_label_->setText(history_counts_text(model_->counts(), model_->filter().status));
}

// Sorted by table row, because the selection model returns rows in the order of its ranges, which
// depends on how the user selected them.
std::vector<int> HistoryWindow::selected_rows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void HistoryWindow::update_buttons() {
    bool any = false;
    const auto rows = selected_rows();
    const auto now = history::Clock::now();
    for (int r : rows) any = any || resend_can_work(model_->row_at(r), now);
    resend_button_->setEnabled(any && !resend_running_);
    open_button_->setEnabled(rows.size() == 1 && !model_->row_at(rows.front()).entry.document_path.empty());
}

void HistoryWindow::resend_selected() {
    if (resend_running_) return;
    // Oldest first: the customer gets them in the order they were meant to go.
    // A row that may have reached the customer goes again only when the user
    // says so for that row.
    std::vector<std::int64_t> ids;
    std::vector<const history::Row*> sent;
    const auto now = history::Clock::now();
    bool changed = false;
    for (int r : selected_rows()) {
        const history::Row& row = model_->row_at(r);
        if (!resend_can_work(row, now)) continue;
        // Left pending by an interrupted run: it may have gone out as well.
        const bool doubtful =
            (row.status == history::SendStatus::failed && row.outcome == SendOutcome::Kind::may_have_reached) ||
            row.status == history::SendStatus::pending;
        if (doubtful && options_.dialogs &&
            !options_.dialogs->ask_yes_no("Resend", "This voucher may already have reached " + row.entry.party + " (" +
                                                        row.entry.number + "). Send it again?"))
            continue;
        ids.push_back(row.id);
        if (row.status == history::SendStatus::sent) sent.push_back(&row);
        changed = changed || dispatch::document_changed(row).value_or(false);
    }
    if (ids.empty()) return;
    std::sort(ids.begin(), ids.end());

    // A sent row goes again only when the user says so ("the customer says
    // it never arrived"); Cancel is the default.
    if (!sent.empty() && options_.dialogs) {
        std::string text;
        if (sent.size() == 1) {
            const history::Row& row = *sent.front();
            text = history_voucher_text(row).toStdString() + " was sent to " +
                   (row.entry.party.empty() ? history_number_text(row).toStdString()
                                            : row.entry.party + " (" + history_number_text(row).toStdString() + ")") +
                   " on " + history_time_text(row).toStdString() + ". Send it again?";
        } else {
            text = std::to_string(sent.size()) + " of the selected vouchers were sent already. Send them again?";
        }
        if (options_.dialogs->ask_choice("Resend", text, {"Send Again", "Cancel"}, 1) != 0u) return;
    }
    if (changed && options_.dialogs &&
        !options_.dialogs->ask_yes_no("Resend",
                                      "The document of some selected vouchers has changed since it was first sent. "
                                      "Send it as it is now?"))
        return;

    resend_running_ = true;
    update_buttons();
    auto resend = options_.resend ? options_.resend : [](history::History& h, const std::vector<std::int64_t>& rows) {
        // Sent rows among them have been confirmed by the user.
        dispatch::resend_rows(h, rows, {}, {}, true);
    };
    QPointer<HistoryWindow> self(this);
    // The history and the ids are shared with the thread, so closing the
    // window during a resend leaves nothing dangling.
    // The last resend has told its result, so its thread is at its end:
    // let it end rather than refuse the new one.
    resend_worker_.wait(kLastRunEnds);
    const Status started = resend_worker_.start("dorvane-resend", [history = history_, ids = std::move(ids),
                                                                   resend = std::move(resend), self](std::stop_token) {
        try {
            resend(*history, ids);
        } catch (const std::exception& e) {
            log::error("Resend failed: {}", e.what());
        }
        // The window hears back however the resend ended.
        post_queued(QCoreApplication::instance(), [self] {
            if (!self) return;
            self->resend_running_ = false;
            self->reload();
            Q_EMIT self->resend_finished();
        });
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
    export_button_->setEnabled(false);
    const QString idle_text = export_button_->text();
    export_button_->setText(QStringLiteral("Exporting…"));
    QPointer<HistoryWindow> self(this);
    auto finish = [self, idle_text, target = *file](const Status& written) {
        if (!self) return;
        self->export_running_ = false;
        self->export_button_->setText(idle_text);
        self->export_button_->setEnabled(true);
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
    export_worker_.wait(kLastRunEnds);  // as for a resend
    const Status started = export_worker_.start(
        "dorvane-export",
        [history = history_, target = *file, filter = model_->filter(), self, finish](std::stop_token) {
            Status written;
            try {
                written = history->export_csv(target, filter, [self](std::int64_t done, std::int64_t total) {
                    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
                    post_queued(QCoreApplication::instance(), [self, percent] {
                        if (self && self->export_running_)
                            self->export_button_->setText(QStringLiteral("Exporting… %1%").arg(percent));
                    });
                });
            } catch (const std::exception& e) {
                written = make_error(e.what());
            }
            post_queued(QCoreApplication::instance(), [finish, written] { finish(written); });
        });
    if (!started) finish(make_error(started.error_message()));
}

}  // namespace dorvane::app
