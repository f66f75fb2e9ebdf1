#pragma once

// Drop files the way the accounting add-on leaves them, and the folders
// around them: a temporary profile (ALLUSERSPROFILE while it lives) holding
// the configuration, a watch folder and an export folder for the documents.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace dorvane::testing {

// config.json for a gateway at base_url, in <root>/Dorvane (the folder that
// ALLUSERSPROFILE=<root> selects).
inline void write_test_config(const std::filesystem::path& root, const std::string& base_url,
                              const std::string& watch_directories = "", const std::string& api_key = "k-123",
                              const std::string& session = "default") {
    nlohmann::ordered_json config = {
        {"whatsapp", {{"base_url", base_url}, {"api_key", api_key}, {"session", session}}},
        {"directory", {{"watch_directories", watch_directories}}},
        {"company_details", {{"name", "Acme Traders"}}},
    };
    std::filesystem::create_directories(root / "Dorvane");
    write_file(root / "Dorvane" / "config.json", config.dump(4));
}

// Writes a file the way the add-on does: created first, then filled in
// pieces with a short pause between them.
inline void write_in_pieces(const std::filesystem::path& file, const std::string& contents, std::size_t pieces = 3) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::size_t step = contents.size() / pieces + 1;
    for (std::size_t at = 0; at < contents.size(); at += step) {
        out << contents.substr(at, step);
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline std::string drop_file(const std::string& mobile, const std::filesystem::path& pdf,
                             const std::string& extra = "<VOUCHER>invoice</VOUCHER><PARTY>Ravi</PARTY>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ENVELOPE><VOUCHERDATA><MOBILE>" + mobile + "</MOBILE>" +
           extra + "<PATH>" + pdf.string() + "</PATH></VOUCHERDATA></ENVELOPE>\n";
}

// <root>/watch is the watch folder, <root>/docs/export the add-on's export
// folder; both exist from the start.
class DropFolder {
public:
    DropFolder() {
        std::filesystem::create_directories(watch_);
        std::filesystem::create_directories(documents_);
    }

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }
    const std::filesystem::path& watch() const { return watch_; }
    const std::filesystem::path& documents() const { return documents_; }

    // config.json for a gateway at base_url, watching watch_directories
    // (";"-separated; none when empty).
    void configure(const std::string& base_url, const std::string& watch_directories = "",
                   const std::string& api_key = "k-123", const std::string& session = "default") const {
        write_test_config(root(), base_url, watch_directories, api_key, session);
    }

    // <documents>/<name>.pdf, a small PDF that names name; returns its path.
    std::filesystem::path pdf(const std::string& name) const {
        const auto file = documents_ / (name + ".pdf");
        write_file(file, "%PDF-1.4\n" + name + "\n%%EOF\n");
        return file;
    }

    enum class Write { whole, in_pieces };
    // Writes pdf(name), then the drop file <folder>/<name>.xml (folder:
    // watch() when empty) for mobile naming it, with extra elements (the
    // text "<TEXT>name</TEXT>" when empty); returns the drop file's path.
    std::filesystem::path drop(const std::string& name, const std::string& extra = "",
                               const std::filesystem::path& folder = {}, Write how = Write::whole,
                               const std::string& mobile = "9876543210") const {
        const auto file = (folder.empty() ? watch_ : folder) / (name + ".xml");
        const std::string text = drop_file(mobile, pdf(name), extra.empty() ? "<TEXT>" + name + "</TEXT>" : extra);
        if (how == Write::in_pieces)
            write_in_pieces(file, text);
        else
            write_file(file, text);
        return file;
    }

private:
    TempDir root_;
    EnvGuard profile_{"ALLUSERSPROFILE", root_.path().string()};
    std::filesystem::path watch_ = root_ / "watch";
    std::filesystem::path documents_ = root_ / "docs" / "export";
};

}  // namespace dorvane::testing
