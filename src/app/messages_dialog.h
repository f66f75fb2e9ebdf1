#pragma once

#include <QDialog>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/dialogs.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QTabWidget;
class QTextEdit;

namespace dorvane::app {

// The voucher types that have a caption template, as stored and as words.
struct VoucherTypeName {
    const char* key;  // templates.<key>.message
    const char* words;
};
inline constexpr std::array<VoucherTypeName, 4> CAPTION_TYPES{{{"invoice", "Invoice"},
                                                               {"quotation", "Quotation"},
                                                               {"purchase_order", "Purchase order"},
                                                               {"payment_reminder", "Payment reminder"}}};

// The placeholders a caption can use, with what fills them and the sample
// voucher's value the preview shows.
struct CaptionPlaceholder {
    const char* name;
    const char* meaning;
    const char* sample;  // empty for business_name: the business details
};
inline constexpr std::array<CaptionPlaceholder, 5> CAPTION_PLACEHOLDERS{{
    {"PARTY", "the party's name (\"Sir/Madam\" when the voucher has none)", "Verma Electricals"},
    {"TRN_NO", "the voucher number", "INV-0012"},
    {"TRN_DATE", "the voucher date", "01-01-2027"},
    {"AMOUNT", "the amount", "12,500.00"},
    {"business_name", "your business details, above", ""},
}};

// A caption rendered from a template for the sample voucher, by the same
// renderer as the sends, and the placeholders left in it that nothing fills
// ("{{quotation_link}}"), in order.
struct CaptionPreview {
    std::string text;
    std::vector<std::string> unfilled;
};
CaptionPreview preview_caption(const std::string& template_text, const std::string& business_name);

// Whether the business details are still the sample business's.
bool is_sample_business(const std::string& business_name);

// Tools → "Messages…": the business details that captions use and, per
// voucher type, its caption template, with the placeholders listed beside
// it and a live preview for a sample voucher; a placeholder that nothing
// fills is marked there. Saves through the settings store, to
// company_details.name and templates.<type>.message. UI thread only.
class MessagesDialog final : public QDialog {
    Q_OBJECT

public:
    explicit MessagesDialog(std::shared_ptr<Dialogs> dialogs, QWidget* parent = nullptr);

    // Stores what the fields hold; true when it was saved.
    bool save();

    QPlainTextEdit* business_edit() const { return business_edit_; }
    QPlainTextEdit* template_edit(std::size_t type) const { return template_edits_.at(type); }
    QTabWidget* tabs() const { return tabs_; }
    QTextEdit* preview() const { return preview_; }
    QLabel* preview_note() const { return preview_note_; }

Q_SIGNALS:
    void saved();

private:
    void update_preview();
    void insert_placeholder(const QString& name);

    std::shared_ptr<Dialogs> dialogs_;
    QPlainTextEdit* business_edit_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    std::array<QPlainTextEdit*, CAPTION_TYPES.size()> template_edits_{};
    QListWidget* placeholders_ = nullptr;
    QTextEdit* preview_ = nullptr;
    QLabel* preview_note_ = nullptr;
};

}  // namespace dorvane::app
