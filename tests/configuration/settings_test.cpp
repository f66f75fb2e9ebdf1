#include "configuration/settings.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "configuration/settings_store.h"
#include "store_fixture.h"

namespace dorvane::configuration::testing {
namespace {

namespace fs = std::filesystem;

const std::string DEFAULT_FOLDER = "C:\\Program Files\\TallyPrime\\Tesmir\\meta";

// A file as a hand may have left it, and what the settings read from it.
struct Reading {
    const char* name;
    std::string file;
    std::function<void(const Settings&)> check;
};
void PrintTo(const Reading& row, std::ostream* os) { *os << row.name; }

class SettingsReadingTest : public StoreTest, public ::testing::WithParamInterface<Reading> {};

TEST_P(SettingsReadingTest, ReadsTheLoadedTree) {
    write_config(GetParam().file);
    const auto store = construct();
    Settings settings = settings_from_tree(store->config());
    GetParam().check(settings);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReadingTest,
    ::testing::Values(
        Reading{"DefaultsOfANewFile", "",
                [](const Settings& s) {
                    EXPECT_EQ(s.gateway, (GatewaySettings{"", "", InstallationSettings{}.default_base_url}));
                    EXPECT_EQ(s.watch_directories, DEFAULT_FOLDER);
                    EXPECT_EQ(s.watch_folders(), std::vector<std::string>{DEFAULT_FOLDER});
                    ASSERT_TRUE(s.business_name.is_string());
                    EXPECT_TRUE(s.business_name.get<std::string>().starts_with("Dorvane Systems \nAddress : "));
                    ASSERT_NE(s.caption_template("invoice"), nullptr);
                    EXPECT_TRUE(s.caption_template("invoice")->get<std::string>().starts_with("Hi {{PARTY}},"));
                    EXPECT_TRUE(s.caption_template("purchase_order")->get<std::string>().starts_with("Hello"));
                    EXPECT_EQ(s.caption_template("Invoice"), nullptr);
                    EXPECT_EQ(s.caption_template("template_name"), nullptr);
                    EXPECT_EQ(s.mobile, "+919876501234");
                    EXPECT_EQ(s.website, "www.dorvane.example");
                    EXPECT_EQ(s.email, "support@dorvane.example");
                    EXPECT_TRUE(s.logo_path.starts_with("data:image/png;base64,iVBOR"));
                    EXPECT_FALSE(s.api_key_unreadable);
                }},
        Reading{"TextsAsTheFileHoldsThem",
                R"({"whatsapp": {"api_key": "k1", "session": "shop01", "base_url": "http://127.0.0.1:9/api/"},
                    "directory": {"watch_directories": " /a ; ;/b"}, "company_details": {"name": "Acme"},
                    "templates": {"quotation": {"message": "Q {{PARTY}}"}},
                    "contact_details": {"mobile": "+911"}})",
                [](const Settings& s) {
                    EXPECT_EQ(s.gateway, (GatewaySettings{"k1", "shop01", "http://127.0.0.1:9/api/"}));
                    EXPECT_EQ(s.watch_directories, " /a ; ;/b");
                    EXPECT_EQ(s.watch_folders(), (std::vector<std::string>{"/a", "/b"}));
                    EXPECT_EQ(s.business_name, Json("Acme"));
                    EXPECT_EQ(*s.caption_template("quotation"), Json("Q {{PARTY}}"));
                    EXPECT_EQ(s.mobile, "+911");
                }},
        Reading{"TextSettingsThatAreNotTextReadAsTheirFallback",
                R"({"whatsapp": {"api_key": null, "session": 7, "base_url": ["x"]},
                    "directory": {"watch_directories": {}}, "contact_details": {"mobile": false, "email": {}},
                    "gui": "logo"})",
                [](const Settings& s) {
                    EXPECT_EQ(s.gateway, (GatewaySettings{"", "", ""}));
                    EXPECT_EQ(s.watch_directories, "");
                    EXPECT_EQ(s.mobile, "N/A");
                    EXPECT_EQ(s.email, "N/A");
                    EXPECT_EQ(s.website, "www.dorvane.example");
                    EXPECT_EQ(s.logo_path, "");
                }},
        Reading{"HandEditedCaptionsAndNameAreKeptAsTheyAre",
                R"({"company_details": {"name": {"line": 1}},
                    "templates": {"invoice": {"message": 42}, "quotation": {"message": null}, "purchase_order": "x"}})",
                [](const Settings& s) {
                    EXPECT_EQ(s.business_name, (Json{{"line", 1}}));
                    EXPECT_EQ(*s.caption_template("invoice"), Json(42));
                    EXPECT_TRUE(s.caption_template("quotation")->is_null());
                    EXPECT_TRUE(s.caption_template("purchase_order")->is_null());
                    EXPECT_TRUE(s.caption_template("payment_reminder")->is_string());
                }},
        Reading{"ABusinessNameThatIsMissingReadsAsYourBusiness", R"({"company_details": "Acme"})",
                [](const Settings& s) { EXPECT_EQ(s.business_name, Json("Your Business")); }}),
    [](const auto& row) { return std::string(row.param.name); });

// The tree a new file holds is the key table's defaults, in the file's order.
TEST(DefaultSettingsTree, HoldsEveryKeyInTheFilesOrder) {
    InstallationSettings installation;
    installation.default_base_url = "https://gw.example/api/";
    const Json tree = default_settings_tree(installation);
    std::vector<std::string> sections;
    for (const auto& [name, value] : tree.items()) sections.push_back(name);
    EXPECT_EQ(sections, (std::vector<std::string>{"whatsapp", "directory", "company_details", "templates",
                                                  "contact_details", "gui"}));
    EXPECT_EQ(tree["whatsapp"].dump(), R"({"base_url":"https://gw.example/api/","api_key":"","session":""})");
    std::vector<std::string> types;
    for (const auto& [name, value] : tree["templates"].items()) {
        types.push_back(name);
        std::vector<std::string> fields;
        for (const auto& [field, text] : value.items()) fields.push_back(field);
        EXPECT_EQ(fields, (std::vector<std::string>{"template_name", "language", "message"})) << name;
    }
    EXPECT_EQ(types, (std::vector<std::string>(CAPTION_VOUCHER_TYPES.begin(), CAPTION_VOUCHER_TYPES.end())));
}

class SettingsStoreTest : public StoreTest {
protected:
    SettingsStore& store() { return *store_; }
    std::shared_ptr<const Settings> current() {
        std::shared_ptr<const Settings> got;
        printed_by([&] { got = store().current(); });
        return got;
    }
    // Rewrites the file behind the store's back with the API key in plain
    // (key and padding of the same length keep the size).
    void write_key_behind_its_back(const std::string& key) {
        write_config(R"({"whatsapp": {"api_key": ")" + key + R"(", "session": "shop01"}})");
    }

    std::unique_ptr<SettingsStore> store_ = std::make_unique<SettingsStore>("Dorvane", installation_);
};

TEST_F(SettingsStoreTest, AnUnchangedFileIsNotReadAgain) {
    write_key_behind_its_back("first");
    const auto first = current();
    EXPECT_EQ(first->gateway.api_key, "first");
    EXPECT_EQ(store().loads(), 1u);
    const std::string text = file_text();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(current(), first);
    EXPECT_EQ(store().loads(), 1u);
    EXPECT_EQ(file_text(), text);
}

TEST_F(SettingsStoreTest, AFileWrittenBehindItsBackIsReadAgain) {
    write_key_behind_its_back("first");
    const auto first = current();

    // Another size.
    write_key_behind_its_back("second");
    const auto second = current();
    EXPECT_EQ(second->gateway.api_key, "second");
    EXPECT_EQ(store().loads(), 2u);
    // The snapshot handed out before stays as it was.
    EXPECT_EQ(first->gateway.api_key, "first");

    // The same size, another modification time.
    std::string text = file_text();
    const auto at = text.find("\"shop01\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 8, "\"shop02\"");
    const auto before = fs::last_write_time(config_path());
    write_config(text);
    fs::last_write_time(config_path(), before + std::chrono::seconds(2));
    EXPECT_EQ(current()->gateway.session, "shop02");
    EXPECT_EQ(current()->gateway.api_key, "second");
    EXPECT_EQ(store().loads(), 3u);
}

TEST_F(SettingsStoreTest, ASaveOfAnotherStoreOfThisProcessIsSeenEvenWithinOneClockTick) {
    write_key_behind_its_back("first");
    (void)current();
    // Sealed keys of one length have one length: the file's size stays, and
    // its time may too.
    const auto before = fs::last_write_time(config_path());
    printed_by([] { Config().set({"whatsapp", "api_key"}, "other"); });
    fs::last_write_time(config_path(), before);
    EXPECT_EQ(current()->gateway.api_key, "other");
}

TEST_F(SettingsStoreTest, AChangeThroughTheStoreIsInForceAtOnce) {
    (void)current();
    Status saved;
    printed_by([&] {
        saved = store().change([](Config& config) {
            config.set({"whatsapp", "session"}, "shop02");
            config.set({"templates", "invoice", "message"}, "edited");
        });
    });
    ASSERT_TRUE(saved.ok()) << saved.error_message();
    const auto loads = store().loads();
    const auto now = current();
    EXPECT_EQ(now->gateway.session, "shop02");
    EXPECT_EQ(*now->caption_template("invoice"), Json("edited"));
    EXPECT_EQ(store().loads(), loads);
    EXPECT_EQ(printed_by([] { Config(); }), std::vector<std::string>{});
}

#ifndef _WIN32
// Without the machine id the key cannot be sealed (DPAPI needs none): the
// save fails, the rest of the change is stored, and what the file then holds
// is in force.
TEST_F(SettingsStoreTest, AChangeThatIsNotStoredWholeLeavesWhatTheFileHoldsInForce) {
    write_key_behind_its_back("first");
    (void)current();
    fs::remove(machine_id_file_);
    Status saved;
    printed_by([&] {
        saved = store().change([](Config& config) {
            config.set({"whatsapp", "session"}, "shop02");
            config.set({"whatsapp", "api_key"}, "second");
        });
    });
    EXPECT_FALSE(saved.ok());
    const auto now = current();
    EXPECT_EQ(now->gateway.session, "shop02");
    EXPECT_EQ(now->gateway.api_key, "");
    EXPECT_TRUE(now->api_key_unreadable);
}
#endif

TEST_F(SettingsStoreTest, AMigrationsSaveIsPartOfTheLoadAndNotReadAgain) {
    installation_.retired_hosts = {"old-gw.example"};
    installation_.default_base_url = "https://gw.example/api/";
    store_ = std::make_unique<SettingsStore>("Dorvane", installation_);
    write_config(R"({"whatsapp": {"base_url": "https://old-gw.example/api/"}})");
    EXPECT_EQ(current()->gateway.base_url, "https://gw.example/api/");
    EXPECT_EQ(current()->gateway.base_url, "https://gw.example/api/");
    EXPECT_EQ(store().loads(), 1u);
}

// A provisioned session's key asserts itself at every load, one after a
// change through the store included.
TEST_F(SettingsStoreTest, AKeySavedForAProvisionedSessionGivesWayToTheProvisionedOne) {
    installation_.provisioning = {{"shop01", "dvk_0123456789abcdefghijABCDEFGHIJ01"}};
    store_ = std::make_unique<SettingsStore>("Dorvane", installation_);
    write_key_behind_its_back("first");
    EXPECT_EQ(current()->gateway.api_key, "dvk_0123456789abcdefghijABCDEFGHIJ01");
    printed_by([&] {
        ASSERT_TRUE(store().change([](Config& config) { config.set({"whatsapp", "api_key"}, "mine"); }).ok());
    });
    EXPECT_EQ(current()->gateway.api_key, "dvk_0123456789abcdefghijABCDEFGHIJ01");
}

TEST_F(SettingsStoreTest, TheFolderFollowsAllUsersProfile) {
    write_key_behind_its_back("first");
    EXPECT_EQ(current()->gateway.api_key, "first");
    TempDir other;
    EnvGuard profile("ALLUSERSPROFILE", platform::to_utf8(other.path()));
    EXPECT_EQ(current()->gateway.api_key, "");
    EXPECT_EQ(store().loads(), 2u);
}

TEST_F(SettingsStoreTest, ASnapshotIsOneVersionOfTheSettingsWhateverTheThreads) {
    // Key and session always change together; no reader sees them apart.
    auto version = [](int n) { return std::make_pair("key-" + std::to_string(n), "session-" + std::to_string(n)); };
    printed_by([&] {
        const Status first = store().change([&](Config& config) {
            config.set({"whatsapp", "api_key"}, version(0).first);
            config.set({"whatsapp", "session"}, version(0).second);
        });
        ASSERT_TRUE(first.ok());
        std::atomic<bool> done{false};
        std::atomic<int> torn{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                while (!done.load()) {
                    const auto s = store().current();
                    if (s->gateway.api_key.substr(4) != s->gateway.session.substr(8)) ++torn;
                }
            });
        }
        for (int n = 1; n <= 20; ++n) {
            (void)store().change([&](Config& config) {
                config.set({"whatsapp", "api_key"}, version(n).first);
                config.set({"whatsapp", "session"}, version(n).second);
            });
        }
        done = true;
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(torn.load(), 0);
    });
    EXPECT_EQ(current()->gateway.api_key, "key-20");
}

}  // namespace
}  // namespace dorvane::configuration::testing
