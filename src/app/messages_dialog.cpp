#include "app/messages_dialog.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <exception>
#include <regex>

#include "common/log.h"
#include "configuration/config.h"
#include "configuration/maker_defaults.h"
#include "configuration/settings_store.h"
#include "util/templates.h"

namespace dorvane::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

CaptionPreview preview_caption(const std::string& template_text, const std::string& business_name) {
    util::SubstitutionValues values;
    for (const CaptionPlaceholder& p : CAPTION_PLACEHOLDERS)
        values.emplace_back(p.name, std::string_view(p.name) == "business_name" ? business_name : p.sample);
    CaptionPreview preview;
    preview.text = util::render_template_with_values(configuration::Json(template_text), values);
    static const std::regex left(R"(\{\{\s*[^{}]*?\s*\}\})");
    for (auto it = std::sregex_iterator(preview.text.begin(), preview.text.end(), left); it != std::sregex_iterator();
         ++it)
        preview.unfilled.push_back(it->str());
    return preview;
}

bool is_sample_business(const std::string& business_name) {
    return business_name.starts_with(configuration::MAKER_COMPANY_NAME);
}

MessagesDialog::MessagesDialog(std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QDialog(parent), dialogs_(std::move(dialogs)) {
    setObjectName(QStringLiteral("messages_dialog"));
    setWindowTitle(QStringLiteral("Messages"));
    resize(920, 760);
    const std::shared_ptr<const configuration::Settings> settings = configuration::settings();

    auto* business_caption =
        new QLabel(QStringLiteral("Business details: your name, address and phone, as {{business_name}} puts them into "
                                  "every message"));
    business_caption->setWordWrap(true);
    business_edit_ = new QPlainTextEdit(qs(configuration::text_or(settings->business_name)));
    business_edit_->setObjectName(QStringLiteral("business_edit"));
    business_edit_->setFixedHeight(QFontMetrics(business_edit_->font()).lineSpacing() * 4 + 16);

    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("template_tabs"));
    for (std::size_t i = 0; i < CAPTION_TYPES.size(); ++i) {
        const configuration::Json* message = settings->caption_template(CAPTION_TYPES[i].key);
        auto* edit = new QPlainTextEdit(qs(message ? configuration::text_or(*message) : std::string()));
        edit->setObjectName(QStringLiteral("template_") + QString::fromLatin1(CAPTION_TYPES[i].key));
        template_edits_[i] = edit;
        tabs_->addTab(edit, QString::fromLatin1(CAPTION_TYPES[i].words));
        connect(edit, &QPlainTextEdit::textChanged, this, [this] { update_preview(); });
    }

    placeholders_ = new QListWidget;
    placeholders_->setObjectName(QStringLiteral("placeholders"));
    for (const CaptionPlaceholder& p : CAPTION_PLACEHOLDERS) {
        auto* item = new QListWidgetItem(QStringLiteral("{{%1}}").arg(QString::fromLatin1(p.name)));
        item->setToolTip(QString::fromUtf8(p.meaning));
        item->setData(Qt::UserRole, QString::fromLatin1(p.name));
        placeholders_->addItem(item);
    }
    placeholders_->setMaximumWidth(220);
    connect(placeholders_, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { insert_placeholder(item->data(Qt::UserRole).toString()); });
    auto* placeholder_caption = new QLabel(QStringLiteral("Placeholders (double-click to insert):"));
    placeholder_caption->setWordWrap(true);
    auto* meanings = new QLabel;
    QString meaning_text;
    for (const CaptionPlaceholder& p : CAPTION_PLACEHOLDERS)
        meaning_text += QStringLiteral("{{%1}}: %2\n").arg(QString::fromLatin1(p.name), QString::fromUtf8(p.meaning));
    meanings->setText(meaning_text.trimmed());
    meanings->setWordWrap(true);
    meanings->setMaximumWidth(220);

    preview_ = new QTextEdit;
    preview_->setObjectName(QStringLiteral("caption_preview"));
    preview_->setReadOnly(true);
    preview_->setMinimumHeight(QFontMetrics(preview_->font()).lineSpacing() * 10);
    preview_note_ = new QLabel;
    preview_note_->setObjectName(QStringLiteral("preview_note"));
    preview_note_->setWordWrap(true);
    preview_note_->setTextFormat(Qt::PlainText);

    auto* side = new QVBoxLayout;
    side->addWidget(placeholder_caption);
    side->addWidget(placeholders_);
    side->addWidget(meanings);
    auto* editors = new QHBoxLayout;
    editors->addWidget(tabs_, 1);
    editors->addLayout(side);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (save()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    for (QAbstractButton* b : buttons->buttons()) b->setIcon(QIcon());

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(business_caption);
    layout->addWidget(business_edit_);
    layout->addWidget(new QLabel(QStringLiteral("Message for each voucher type:")));
    layout->addLayout(editors, 1);
    layout->addWidget(new QLabel(QStringLiteral("Preview for a sample voucher:")));
    layout->addWidget(preview_, 1);
    layout->addWidget(preview_note_);
    auto* when = new QLabel(QStringLiteral("The business details and the message texts apply from the next voucher."));
    when->setWordWrap(true);
    layout->addWidget(when);
    layout->addWidget(buttons);

    connect(business_edit_, &QPlainTextEdit::textChanged, this, [this] { update_preview(); });
    connect(tabs_, &QTabWidget::currentChanged, this, [this] { update_preview(); });
    update_preview();
}

void MessagesDialog::insert_placeholder(const QString& name) {
    QPlainTextEdit* edit = template_edits_.at(static_cast<std::size_t>(tabs_->currentIndex()));
    edit->insertPlainText(QStringLiteral("{{%1}}").arg(name));
    edit->setFocus();
}

void MessagesDialog::update_preview() {
    const auto type = static_cast<std::size_t>(std::max(0, tabs_->currentIndex()));
    const CaptionPreview p = preview_caption(template_edits_.at(type)->toPlainText().toStdString(),
                                             business_edit_->toPlainText().toStdString());
    // The caption as the customer reads it; what nothing fills is marked.
    QString html;
    std::size_t done = 0;
    const std::string& text = p.text;
    for (const std::string& left : p.unfilled) {
        const std::size_t at = text.find(left, done);
        if (at == std::string::npos) break;
        html += qs(text.substr(done, at - done)).toHtmlEscaped();
        html += QStringLiteral("<span style=\"background:#FF3B30; color:#FFFFFF;\">%1</span>")
                    .arg(qs(left).toHtmlEscaped());
        done = at + left.size();
    }
    html += qs(text.substr(done)).toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    preview_->setHtml(html);
    preview_note_->setVisible(!p.unfilled.empty());
    if (p.unfilled.empty()) {
        preview_note_->clear();
        return;
    }
    QStringList names;
    for (const std::string& left : p.unfilled) names << qs(left);
    names.removeDuplicates();
    preview_note_->setText(QStringLiteral("Nothing fills %1: customers would read it as it stands.")
                               .arg(names.join(QStringLiteral(", "))));
}

bool MessagesDialog::save() {
    try {
        const Status stored = configuration::settings_store().change([this](configuration::Config& cfg) {
            configuration::store_setting(cfg, &configuration::Settings::business_name,
                                         business_edit_->toPlainText().toStdString());
            for (std::size_t i = 0; i < CAPTION_TYPES.size(); ++i)
                configuration::store_caption_template(cfg, CAPTION_TYPES[i].key,
                                                      template_edits_[i]->toPlainText().toStdString());
        });
        if (!stored) {
            log::error("Messages could not be saved: {}", stored.error_message());
            if (dialogs_)
                dialogs_->show_error("Messages", "The messages could not be saved: " + stored.error_message());
            return false;
        }
    } catch (const std::exception& e) {
        log::error("Messages could not be saved: {}", e.what());
        if (dialogs_) dialogs_->show_error("Messages", std::string("The messages could not be saved: ") + e.what());
        return false;
    }
    log::info("Messages saved.");
    Q_EMIT saved();
    return true;
}

}  // namespace dorvane::app
