#include "update/pep440.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "common/utf8.h"

namespace dorvane::update {
namespace {

// The characters that Python's regular expressions take as whitespace
// ("\s" in a text pattern), which is what the reference strips.
bool is_python_space(char32_t c) {
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view strip_spaces(std::string_view text) {
    // Leading: decode forward until the first non-space.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        const auto cp = utf8::next(text, pos);
        if (!cp || !is_python_space(*cp)) break;
        begin = pos;
    }
    // Trailing: remember where the last non-space character ends.
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        const auto cp = utf8::next(text, pos);
        if (!cp || !is_python_space(*cp)) end = pos;
    }
    return text.substr(begin, end - begin);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string strip_leading_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return std::string(digits.substr(first));
}

std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_text(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

// A cursor over the stripped, lower-cased text. Each optional part of the
// grammar is tried at the cursor and either consumed whole or not at all.
// The grammar's alternatives never compete for the same text except by
// length (for example "alpha" against "a"), so trying the longest spelling
// first gives the same parse as the reference's backtracking matcher.
class VersionParser final {
public:
    explicit VersionParser(std::string text) : s_(std::move(text)) {}

    std::optional<Version> run() {
        Version v;
        if (peek() == 'v') ++i_;

        // Epoch: digits followed by "!"; otherwise those digits start the release.
        const std::size_t start = i_;
        if (auto n = digits(); n && peek() == '!') {
            v.epoch_ = *n;
            ++i_;
        } else {
            i_ = start;
        }

        auto first = digits();
        if (!first) return std::nullopt;
        v.release_.push_back(*first);
        while (peek() == '.' && is_digit(peek(1))) {
            ++i_;
            v.release_.push_back(*digits());
        }

        if (auto pre = labelled({"alpha", "a", "beta", "b", "preview", "pre", "c", "rc"})) {
            const std::string_view label = pre->first;
            const Version::PreKind kind = (label == "a" || label == "alpha")  ? Version::PreKind::Alpha
                                          : (label == "b" || label == "beta") ? Version::PreKind::Beta
                                                                              : Version::PreKind::ReleaseCandidate;
            v.pre_ = std::make_pair(kind, pre->second);
        }

        // Post-release: the implicit "-N" or a labelled one.
        if (peek() == '-' && is_digit(peek(1))) {
            ++i_;
            v.post_ = *digits();
        } else if (auto post = labelled({"post", "rev", "r"})) {
            v.post_ = post->second;
        }

        if (auto dev = labelled({"dev"})) v.dev_ = dev->second;

        if (peek() == '+') {
            ++i_;
            std::vector<Version::LocalPart> parts;
            for (;;) {
                const std::size_t part_start = i_;
                while (is_alnum(peek())) ++i_;
                if (i_ == part_start) return std::nullopt;
                const std::string_view part = std::string_view(s_).substr(part_start, i_ - part_start);
                if (std::all_of(part.begin(), part.end(), is_digit))
                    parts.emplace_back(std::in_place_index<0>, strip_leading_zeros(part));
                else
                    parts.emplace_back(std::in_place_index<1>, std::string(part));
                if (!(is_separator(peek()) && is_alnum(peek(1)))) break;
                ++i_;
            }
            v.local_ = std::move(parts);
        }

        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    std::optional<std::string> digits() {
        const std::size_t start = i_;
        while (is_digit(peek())) ++i_;
        if (i_ == start) return std::nullopt;
        return strip_leading_zeros(std::string_view(s_).substr(start, i_ - start));
    }

    // [-_.]? label [-_.]? digits? — the shape of the pre, post and dev parts.
    // Consumes nothing when no label matches.
    std::optional<std::pair<std::string_view, std::string>> labelled(std::initializer_list<std::string_view> labels) {
        const std::size_t start = i_;
        if (is_separator(peek())) ++i_;
        for (const std::string_view label : labels) {
            if (std::string_view(s_).substr(i_, label.size()) != label) continue;
            i_ += label.size();
            if (is_separator(peek())) ++i_;
            // A separator after the label that no number follows still belongs
            // to this part, as in the reference's pattern.
            if (auto n = digits()) return std::make_pair(label, *n);
            return std::make_pair(label, std::string("0"));
        }
        i_ = start;
        return std::nullopt;
    }

    std::string s_;
    std::size_t i_ = 0;
};

Result<Version> Version::parse(std::string_view text) {
    const std::string_view core = strip_spaces(text);
    std::string lowered(core);
    // Only ASCII letters fold: the grammar has no other letters.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    if (auto v = VersionParser(std::move(lowered)).run()) return std::move(*v);
    return make_error("Invalid version: '" + utf8::sanitize(text) + "'");
}

std::string Version::str() const {
    std::string out;
    if (epoch_ != "0") out += epoch_ + "!";
    for (std::size_t i = 0; i < release_.size(); ++i) {
        if (i) out += '.';
        out += release_[i];
    }
    if (pre_) {
        switch (pre_->first) {
            case PreKind::Alpha:
                out += 'a';
                break;
            case PreKind::Beta:
                out += 'b';
                break;
            case PreKind::ReleaseCandidate:
                out += "rc";
                break;
        }
        out += pre_->second;
    }
    if (post_) out += ".post" + *post_;
    if (dev_) out += ".dev" + *dev_;
    if (local_) {
        out += '+';
        for (std::size_t i = 0; i < local_->size(); ++i) {
            if (i) out += '.';
            out += std::visit([](const std::string& s) -> const std::string& { return s; }, (*local_)[i]);
        }
    }
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = compare_numbers(a.epoch_, b.epoch_); c != 0) return c;

    // Release: trailing zeros do not count (1.0 == 1.0.0); otherwise element
    // by element, a shorter release that is a prefix sorting first.
    auto significant = [](const std::vector<Version::Number>& r) {
        std::size_t n = r.size();
        while (n > 0 && r[n - 1] == "0") --n;
        return n;
    };
    const std::size_t na = significant(a.release_), nb = significant(b.release_);
    for (std::size_t i = 0; i < std::min(na, nb); ++i)
        if (auto c = compare_numbers(a.release_[i], b.release_[i]); c != 0) return c;
    if (na != nb) return na <=> nb;

    // Pre-release: a bare dev release (1.0.dev0) sorts before every
    // pre-release of its release; no pre-release sorts after them all.
    auto pre_rank = [](const Version& v) {
        if (!v.pre_ && !v.post_ && v.dev_) return -1;
        if (!v.pre_) return 1;
        return 0;
    };
    const int ra = pre_rank(a), rb = pre_rank(b);
    if (ra != rb) return ra <=> rb;
    if (ra == 0) {
        if (a.pre_->first != b.pre_->first) return a.pre_->first <=> b.pre_->first;
        if (auto c = compare_numbers(a.pre_->second, b.pre_->second); c != 0) return c;
    }

    // Post-release: none sorts first.
    if (a.post_.has_value() != b.post_.has_value()) return a.post_.has_value() <=> b.post_.has_value();
    if (a.post_)
        if (auto c = compare_numbers(*a.post_, *b.post_); c != 0) return c;

    // Dev release: none sorts last.
    if (a.dev_.has_value() != b.dev_.has_value()) return b.dev_.has_value() <=> a.dev_.has_value();
    if (a.dev_)
        if (auto c = compare_numbers(*a.dev_, *b.dev_); c != 0) return c;

    // Local part: none sorts first; parts compare one by one, a number above
    // any word, numbers by value, words by text; a prefix sorts first.
    if (a.local_.has_value() != b.local_.has_value()) return a.local_.has_value() <=> b.local_.has_value();
    if (!a.local_) return std::strong_ordering::equal;
    const auto& la = *a.local_;
    const auto& lb = *b.local_;
    for (std::size_t i = 0; i < std::min(la.size(), lb.size()); ++i) {
        const bool num_a = la[i].index() == 0, num_b = lb[i].index() == 0;
        if (num_a != num_b) return num_a <=> num_b;
        const auto c = num_a ? compare_numbers(std::get<0>(la[i]), std::get<0>(lb[i]))
                             : compare_text(std::get<1>(la[i]), std::get<1>(lb[i]));
        if (c != 0) return c;
    }
    return la.size() <=> lb.size();
}

}  // namespace dorvane::update
