#include "configuration/settings.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "configuration/config.h"
#include "configuration/maker_defaults.h"

namespace dorvane::configuration {
namespace {

// Where a new file's value of a key comes from.
struct DefaultValue {
    enum class Source { text, installation_base_url, maker_business_details, maker_logo };
    Source source = Source::text;
    std::string_view text;
};

constexpr DefaultValue text(std::string_view value) { return {DefaultValue::Source::text, value}; }
constexpr DefaultValue INSTALLATION_BASE_URL{DefaultValue::Source::installation_base_url, {}};
constexpr DefaultValue MAKER_BUSINESS_DETAILS{DefaultValue::Source::maker_business_details, {}};
constexpr DefaultValue MAKER_LOGO{DefaultValue::Source::maker_logo, {}};

// A caption template's place in Settings::caption_templates.
struct CaptionSlot {
    std::size_t index;
};

// Where readers find a key's value in Settings; none for a key that is
// stored and written only.
using Field = std::variant<std::monostate, std::string GatewaySettings::*, std::string Settings::*, Json Settings::*,
                           CaptionSlot>;

struct KeyRow {
    // Section, key and, inside a template, its field ("" when the path has
    // two names).
    std::array<std::string_view, 3> path;
    DefaultValue file_default;
    Field field;
    // What the field reads when the file holds nothing there (the key is
    // missing, its path runs through a non-object, or it is an empty object);
    // for a text field also when the file holds something that is not text.
    // nullopt: null.
    std::optional<std::string_view> fallback;
};

constexpr std::string_view INVOICE_MESSAGE =
    "Hi {{PARTY}},\n\nThank you for your purchase!\n\nYour invoice is attached to this message.\n\n"
    "If you have any questions, feel free to contact us.\n\nBest regards,\n{{business_name}}";
constexpr std::string_view PURCHASE_ORDER_MESSAGE =
    "Hello {{PARTY}},\n\nWe\u2019ve issued a new purchase order\n\nThe purchase order is attached to this message.\n"
    "Please confirm receipt. Thank you!\n\nRegards,\n{{business_name}}";
constexpr std::string_view QUOTATION_MESSAGE =
    "Hi {{PARTY}},\n\nHere is the quotation as requested:\n\n"
    "\U0001F389 Quotation #: {{quotation_number}}\n"
    "\U0001F5D3\uFE0F Date: {{quotation_date}}\n"
    "\U0001F4B0 Total Estimate: {{quotation_amount}}\n\n"
    "View/download the quotation here: \U0001F517 {{quotation_link}}\n\n"
    "Let us know if you have any questions or would like to proceed.\n\nThanks,\n{{business_name}}";
constexpr std::string_view PAYMENT_REMINDER_MESSAGE =
    "Hi {{PARTY}},\n\nJust a friendly reminder that your payment is due:\n\n"
    "\U0001F9FE Invoice #: {{invoice_number}}\n"
    "\U0001F4B0 Amount Due: {{amount_due}}\n"
    "\U0001F4C5 Due Date: {{due_date}}\n\n"
    "You can pay here: \U0001F517 {{payment_link}}\n\n"
    "If you've already made the payment, please ignore this message.\n\nThanks for your business!\n"
    "{{business_name}}";

// Every key of config.json, in the file's order: its path, the value a new
// file holds, where readers find it and what they read when the file holds
// none. The only place that spells a key path.
constexpr KeyRow KEY_TABLE[] = {
    {{"whatsapp", "base_url"}, INSTALLATION_BASE_URL, &GatewaySettings::base_url, ""},
    {{"whatsapp", "api_key"}, text(""), &GatewaySettings::api_key, ""},
    {{"whatsapp", "session"}, text(""), &GatewaySettings::session, ""},
    {{"directory", "watch_directories"},
     text("C:\\Program Files\\TallyPrime\\Tesmir\\meta"),
     &Settings::watch_directories,
     ""},
    {{"company_details", "name"}, MAKER_BUSINESS_DETAILS, &Settings::business_name, "Your Business"},
    {{"templates", "invoice", "template_name"}, text("Invoice Notification"), {}, {}},
    {{"templates", "invoice", "language"}, text("en"), {}, {}},
    {{"templates", "invoice", "message"}, text(INVOICE_MESSAGE), CaptionSlot{0}, {}},
    {{"templates", "purchase_order", "template_name"}, text("Purchase Order Notification"), {}, {}},
    {{"templates", "purchase_order", "language"}, text("en"), {}, {}},
    {{"templates", "purchase_order", "message"}, text(PURCHASE_ORDER_MESSAGE), CaptionSlot{1}, {}},
    {{"templates", "quotation", "template_name"}, text("Quotation Sent"), {}, {}},
    {{"templates", "quotation", "language"}, text("en"), {}, {}},
    {{"templates", "quotation", "message"}, text(QUOTATION_MESSAGE), CaptionSlot{2}, {}},
    {{"templates", "payment_reminder", "template_name"}, text("Payment Reminder"), {}, {}},
    {{"templates", "payment_reminder", "language"}, text("en"), {}, {}},
    {{"templates", "payment_reminder", "message"}, text(PAYMENT_REMINDER_MESSAGE), CaptionSlot{3}, {}},
    {{"contact_details", "mobile"}, text(MAKER_MOBILE), &Settings::mobile, "N/A"},
    {{"contact_details", "website"}, text(MAKER_WEBSITE), &Settings::website, "N/A"},
    {{"contact_details", "email"}, text(MAKER_EMAIL), &Settings::email, "N/A"},
    {{"gui", "logo_path"}, MAKER_LOGO, &Settings::logo_path, ""},
};

// The caption slots follow CAPTION_VOUCHER_TYPES.
constexpr bool caption_slots_match() {
    for (const KeyRow& row : KEY_TABLE) {
        if (const auto* slot = std::get_if<CaptionSlot>(&row.field)) {
            if (slot->index >= CAPTION_VOUCHER_TYPES.size() || CAPTION_VOUCHER_TYPES[slot->index] != row.path[1])
                return false;
        }
    }
    return true;
}
static_assert(caption_slots_match());

std::string default_text(const DefaultValue& value, const InstallationSettings& installation) {
    switch (value.source) {
        case DefaultValue::Source::text:
            break;
        case DefaultValue::Source::installation_base_url:
            return installation.default_base_url;
        case DefaultValue::Source::maker_business_details: {
            std::string name(MAKER_COMPANY_NAME);
            name += " \nAddress : ";
            name += MAKER_STREET_ADDRESS;
            name += " \n";
            name += MAKER_PHONE;
            return name;
        }
        case DefaultValue::Source::maker_logo: {
            std::string logo = "data:image/png;base64,";
            logo += MAKER_LOGO_PNG_BASE64;
            return logo;
        }
    }
    return std::string(value.text);
}

// The value at a row's path, or nullptr when the file holds none there (as
// Config::get: a missing key, a path through a non-object, an empty object).
const Json* value_at(const Json& tree, const KeyRow& row) {
    const Json* current = &tree;
    for (std::string_view name : row.path) {
        if (name.empty()) break;
        if (!current->is_object()) return nullptr;
        const auto found = current->find(name);
        if (found == current->end()) return nullptr;
        current = &*found;
    }
    if (current->is_object() && current->empty()) return nullptr;
    return current;
}

Json fallback_value(const KeyRow& row) { return row.fallback ? Json(*row.fallback) : Json(nullptr); }

std::string text_of(const Json* value, const KeyRow& row) {
    if (value && value->is_string()) return value->get<std::string>();
    return std::string(row.fallback.value_or(""));
}

void set_at(Config& config, const KeyRow& row, Json value) {
    if (row.path[2].empty())
        config.set({row.path[0], row.path[1]}, std::move(value));
    else
        config.set({row.path[0], row.path[1], row.path[2]}, std::move(value));
}

// The row whose field is the given one; every field has one.
template <class F>
const KeyRow& row_of(F field) {
    for (const KeyRow& row : KEY_TABLE) {
        if (const F* f = std::get_if<F>(&row.field); f && *f == field) return row;
    }
    throw std::logic_error("a Settings field without a key");
}

}  // namespace

void store_setting(Config& config, std::string GatewaySettings::*field, std::string value) {
    set_at(config, row_of(field), std::move(value));
}

void store_setting(Config& config, std::string Settings::*field, std::string value) {
    set_at(config, row_of(field), std::move(value));
}

void store_setting(Config& config, Json Settings::*field, Json value) {
    set_at(config, row_of(field), std::move(value));
}

void store_caption_template(Config& config, std::string_view voucher_type, std::string message) {
    for (const KeyRow& row : KEY_TABLE) {
        const auto* slot = std::get_if<CaptionSlot>(&row.field);
        if (slot && CAPTION_VOUCHER_TYPES[slot->index] == voucher_type) {
            set_at(config, row, std::move(message));
            return;
        }
    }
}

std::vector<std::string> Settings::watch_folders() const { return split_watch_directories(watch_directories); }

const Json* Settings::caption_template(std::string_view voucher_type) const {
    for (std::size_t i = 0; i < CAPTION_VOUCHER_TYPES.size(); ++i)
        if (CAPTION_VOUCHER_TYPES[i] == voucher_type) return &caption_templates[i];
    return nullptr;
}

Settings settings_from_tree(const Json& tree) {
    Settings settings;
    for (const KeyRow& row : KEY_TABLE) {
        const Json* value = value_at(tree, row);
        std::visit(
            [&](const auto& field) {
                using F = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<F, std::string GatewaySettings::*>) {
                    settings.gateway.*field = text_of(value, row);
                } else if constexpr (std::is_same_v<F, std::string Settings::*>) {
                    settings.*field = text_of(value, row);
                } else if constexpr (std::is_same_v<F, Json Settings::*>) {
                    settings.*field = value ? *value : fallback_value(row);
                } else if constexpr (std::is_same_v<F, CaptionSlot>) {
                    settings.caption_templates[field.index] = value ? *value : fallback_value(row);
                }
            },
            row.field);
    }
    return settings;
}

Json default_settings_tree(const InstallationSettings& installation) {
    Json tree = Json::object();
    for (const KeyRow& row : KEY_TABLE) {
        Json* at = &tree;
        for (std::string_view name : row.path) {
            if (name.empty()) break;
            at = &(*at)[std::string(name)];
        }
        *at = default_text(row.file_default, installation);
    }
    return tree;
}

}  // namespace dorvane::configuration
