#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

// Python package versions (PEP 440): parsing of every accepted spelling, the
// normalised text and the ordering, as the reference implementation in
// Python's `packaging` library has them.
//
// Accepted: surrounding whitespace, a leading "v", an epoch ("1!"), a release
// of any length, a pre-release (a/alpha, b/beta, c/rc/pre/preview), a
// post-release (post/rev/r, or the implicit "-N"), a dev release and a local
// part ("+ubuntu.1"), in any letter case, with "-", "_" or "." between the
// parts and missing numbers read as 0. Numbers have no size limit.
//
// Not provided: specifiers (">=1.0"), legacy versions. Values are immutable
// and may be shared between threads.
namespace dorvane::update {

class Version final {
public:
    // The version written in text; an Error "Invalid version: '<text>'" when
    // the text is not a PEP 440 version. Never throws for any input.
    static Result<Version> parse(std::string_view text);

    // The normalised text, for example "1.0rc1" for "1.0-C1" and
    // "1!1.0.post2.dev0+abc.7" for "1!1.0-2.dev+ABC-007".
    std::string str() const;

    bool is_prerelease() const { return pre_.has_value() || dev_.has_value(); }

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

private:
    // A non-negative number as its decimal digits without leading zeros
    // ("0" for zero), so that any length compares correctly.
    using Number = std::string;
    enum class PreKind { Alpha, Beta, ReleaseCandidate };
    using LocalPart = std::variant<Number, std::string>;  // digits only -> Number

    Version() = default;
    friend class VersionParser;

    Number epoch_ = "0";
    std::vector<Number> release_;
    std::optional<std::pair<PreKind, Number>> pre_;
    std::optional<Number> post_;
    std::optional<Number> dev_;
    std::optional<std::vector<LocalPart>> local_;
};

}  // namespace dorvane::update
