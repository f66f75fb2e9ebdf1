#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/dialogs.h"
#include "common/worker.h"
#include "history/history.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace dorvane::app {

// The rows of the sent history for the window's list: newest first, loaded a
// page at a time as the view scrolls. UI thread only.
class HistoryModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Time, Voucher, Party, Number, Status, Delivery, Reason, ColumnCount };

    HistoryModel(std::shared_ptr<history::History> history, int page_size, QObject* parent = nullptr);

    // Reads the first page and the counts for filter.
    void set_filter(history::Filter filter);
    void reload();
    // Reads again at least the rows loaded now; true when anything changed
    // (the model was reset then).
    bool refresh();
    // The status colours of the dark or the light palette.
    void set_dark(bool dark);
    const history::Filter& filter() const { return filter_; }
    const history::Counts& counts() const { return counts_; }
    // Under the not-delivered filter: how many rows it selects, when known
    // (without a text), else the rows loaded and whether there are more.
    std::optional<std::int64_t> undelivered_total() const { return undelivered_total_; }
    bool more_undelivered() const { return more_undelivered_; }
    const history::Row& row_at(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    std::int64_t total() const;
    void read_undelivered_total();

    std::shared_ptr<history::History> history_;
    int page_size_;
    history::Filter filter_;
    history::Counts counts_;
    std::optional<std::int64_t> undelivered_total_;
    bool more_undelivered_ = false;
    std::vector<history::Row> rows_;
    bool dark_ = false;
};

// What a row's cells say.
QString history_time_text(const history::Row& row);
// The voucher type as words ("Payment reminder") and the TRN_NO.
QString history_voucher_text(const history::Row& row);
QString voucher_type_words(const std::string& type);
// The number the send went to (the chat id without its suffix), else the
// number as the drop file wrote it.
QString history_number_text(const history::Row& row);
// "9 rows · 6 sent · 3 failed": the rows the filter shows, by status, with
// the statuses it hides and the ones with no row left out.
QString history_counts_text(const history::Counts& counts, const std::optional<history::SendStatus>& status);
// Whether Resend can do any good for the row: not for a number that was
// refused as invalid or a document that is gone (they can only fail again),
// nor for a row being sent.
bool resend_can_work(const history::Row& row, history::TimePoint now = history::Clock::now());
QString history_status_text(const history::Row& row, history::TimePoint now);
// The Delivery cell ("Sent ✓", "Delivered ✓✓", "Read ✓✓", "Not delivered",
// "Not reported"; empty for a row that was not sent) and its tooltip: when
// it was sent and each step since was first seen, and what the gateway said.
QString history_delivery_text(const history::Row& row);
QString history_delivery_tooltip(const history::Row& row);
// The counts line under the not-delivered filter: "3 rows not delivered
// after 1 hour", "200+ rows ..." while not all are loaded and the total is
// not known.
QString undelivered_counts_text(std::optional<std::int64_t> total, std::int64_t loaded, bool more);
QString history_reason_text(const history::Row& row, history::TimePoint now);

// Collaborators of the Sent History window; tests answer the choosers and
// record what would be opened.
struct HistoryWindowOptions {
    std::shared_ptr<Dialogs> dialogs;
    // Where to write the CSV file (suggested: a name in the user's home
    // folder); nullopt when the user cancels. The Qt save dialog when empty.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& suggested)> choose_csv_file;
    // Shows a document in the desktop's viewer; QDesktopServices when empty.
    std::function<bool(const std::filesystem::path& document)> open_document;
    // Sends the given rows again; runs on a thread of its own.
    // dispatch::resend_rows when empty.
    std::function<void(history::History& history, const std::vector<std::int64_t>& ids)> resend;
    std::chrono::milliseconds filter_delay{150};
    int page_size = 200;
    // How often the open window reads the list again, to show new sends and
    // failures as they are recorded.
    std::chrono::milliseconds refresh_interval{2000};
};

// Tools → "Sent History…": every voucher and recipient, newest first, with a
// text filter and a status filter (All, Sent, Failed, Pending, "Not
// delivered after 1 hour"); "Resend" for the selected failed rows,
// "Open Document" and "Export CSV…". Reads through a History of its own, so
// its queries never wait for a send and a send never waits for them. UI
// thread only; a resend runs on a background thread and the list is read
// again when it has finished.
class HistoryWindow final : public QDialog {
    Q_OBJECT

public:
    HistoryWindow(std::shared_ptr<history::History> history, HistoryWindowOptions options, QWidget* parent = nullptr);
    ~HistoryWindow() override;

    void reload();
    // Reads the list again, keeping the selection and the rows in view.
    void refresh();
    void set_dark(bool dark);
    void resend_selected();
    void open_selected_document();
    void export_csv();
    bool resend_running() const { return resend_running_; }

    HistoryModel* model() const { return model_; }
    QLineEdit* filter_edit() const { return filter_edit_; }
    QComboBox* status_filter() const { return status_filter_; }
    QTableView* table() const { return table_; }
    QPushButton* resend_button() const { return resend_button_; }
    QPushButton* open_button() const { return open_button_; }
    QPushButton* export_button() const { return export_button_; }
    QLabel* counts_label() const { return counts_label_; }

Q_SIGNALS:
    // The list has been read again after a resend.
    void resend_finished();
    // An export has ended (its result shown).
    void export_finished();

private:
    void apply_filter();
    void update_buttons();
    void update_counts();
    std::vector<int> selected_rows() const;

    std::shared_ptr<history::History> history_;
    HistoryWindowOptions options_;
    HistoryModel* model_ = nullptr;
    QLineEdit* filter_edit_ = nullptr;
    QComboBox* status_filter_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* counts_label_ = nullptr;
    QPushButton* resend_button_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QPushButton* export_button_ = nullptr;
    QTimer* filter_timer_ = nullptr;
    QTimer* refresh_timer_ = nullptr;
    bool resend_running_ = false;
    // Closing the window stops a resend between two rows (a send in
    // progress ends on the stop) and waits for it.
    Worker resend_worker_;
    // Likewise an export, between two batches of rows (the file is then
    // not written).
    bool export_running_ = false;
    Worker export_worker_;
};

}  // namespace dorvane::app
