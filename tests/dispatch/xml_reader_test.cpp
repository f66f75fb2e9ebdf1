/*
 * Runs find_first_elements over small XML documents held in strings and checks either the element
 * names and texts it gives back or the error it reports. Three groups are tables: a row carries a
 * name, the input and, where parsing must succeed, the expected text, and one test body runs once
 * per row, so a new case is a new row. The last group writes real files into a temporary folder
 * first, then parses documents that point at them and checks that their content stays out of the
 * result.
 */
#include "dispatch/xml_reader.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace dorvane::dispatch {
namespace {

using dorvane::testing::TempDir;
using dorvane::testing::write_file;

// The names asked for in each call. A document need not hold them all: a name that isn't found
// gets no entry, while an empty element gets an entry with empty text.
const std::vector<std::string> kNames = {"MOBILE", "PARTY", "TEXT", "PATH"};

struct FoundRow {
    const char* name;
    std::string document;
    // Compared as a whole, so an entry too many fails the row just as a missing one does.
    ElementTexts expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FoundRow. Without it a failure would print the raw bytes of the row instead of its name.
void PrintTo(const FoundRow& row, std::ostream* os) { *os << row.name; }

class FindTest : public ::testing::TestWithParam<FoundRow> {};

TEST_P(FindTest, FindsTheOwnTextOfTheFirstElements) {
    const auto found = find_first_elements(GetParam().document, kNames);
    // ASSERT ends the test here on an error, so the result is dereferenced below only when it
    // holds a value.
    ASSERT_TRUE(found.ok()) << found.error_message();
    EXPECT_EQ(*found, GetParam().expected);
}

// UTF-16 text of an ASCII document, with a byte-order mark.
std::string utf16(std::string_view ascii, bool little_endian) {
    // The mark is U+FEFF in the byte order of the text: FF FE for little-endian, FE FF for
    // big-endian.
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) {
        // The braces append a two-character list, which keeps the zero byte; a string literal
        // would end at it. '<' (0x3C) becomes 3C 00 or 00 3C. The high byte is fixed at zero, so
        // the input has to be ASCII.
        if (little_endian)
            out += {c, '\0'};
        else
            out += {'\0', c};
    }
    return out;
}

// The text of an element stops at its first child element, so "Ravi <b>x</b> tail" gives "Ravi "
// with the space kept and the tail dropped. Comments and processing instructions don't stop it:
// "a<!-- c -->b<?pi x?>c" gives "abc". In RootNeverCounts the root MOBILE is passed over and the
// inner one supplies "inner". The lambda turns the row names into test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Documents, FindTest,
    ::testing::Values(
        FoundRow{"NestedAtAnyDepth", "<R><A><B><C><MOBILE>98765</MOBILE></C></B></A></R>", {{"MOBILE", "98765"}}},
        FoundRow{"FirstInDocumentOrderWins",
                 "<R><X><PARTY>first</PARTY></X><PARTY>second</PARTY></R>",
                 {{"PARTY", "first"}}},
        FoundRow{"RootNeverCounts",
                 "<MOBILE><PARTY>p</PARTY><MOBILE>inner</MOBILE></MOBILE>",
                 {{"PARTY", "p"}, {"MOBILE", "inner"}}},
        FoundRow{
            "TextBeforeFirstChildUntrimmed", "<R><PARTY>\n  Ravi <b>x</b> tail</PARTY></R>", {{"PARTY", "\n  Ravi "}}},
        FoundRow{
            "ElementInsideAnotherStillFound", "<R><TEXT>t<PATH>p</PATH></TEXT></R>", {{"TEXT", "t"}, {"PATH", "p"}}},
        FoundRow{
            "CdataReferencesAndInternalEntities",
            "<!DOCTYPE R [<!ENTITY co \"Acme &amp; Co\">]><R><TEXT>a &lt; <![CDATA[<b>]]> &#x20B9;5 &co;</TEXT></R>",
            {{"TEXT", "a < <b> \u20B95 Acme & Co"}}},
        FoundRow{"CommentsDoNotEndTheText", "<R><TEXT>a<!-- c -->b<?pi x?>c</TEXT></R>", {{"TEXT", "abc"}}},
        FoundRow{"EmptyElementHasEmptyText", "<R><PATH/><MOBILE></MOBILE></R>", {{"PATH", ""}, {"MOBILE", ""}}},
        FoundRow{"NamespacePrefixIsPartOfTheName", "<R xmlns:t=\"urn:t\"><t:PARTY>x</t:PARTY></R>", {}},
        FoundRow{"Utf8WithByteOrderMark", "\xEF\xBB\xBF<R><PARTY>Caf\xC3\xA9</PARTY></R>", {{"PARTY", "Caf\u00E9"}}},
        FoundRow{"Utf16LittleEndian",
                 utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><R><PARTY>Ravi</PARTY></R>", true),
                 {{"PARTY", "Ravi"}}},
        FoundRow{"Utf16BigEndian", utf16("<R><PARTY>Ravi</PARTY></R>", false), {{"PARTY", "Ravi"}}},
        FoundRow{"Latin1Declared",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><PARTY>Caf\xE9</PARTY></R>",
                 {{"PARTY", "Caf\u00E9"}}},
        FoundRow{"UsAsciiDeclared",
                 "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><R><PARTY>Ravi</PARTY></R>",
                 {{"PARTY", "Ravi"}}},
        FoundRow{"Windows1252Declared",
                 "<?xml version=\"1.0\" encoding=\"windows-1252\"?><R><TEXT>\x80 5 \x93We\x92ve\x94 \xE9</TEXT></R>",
                 {{"TEXT", "\u20AC 5 \u201CWe\u2019ve\u201D \u00E9"}}}),
    [](const auto& row) { return std::string(row.param.name); });

// Real bytes of each encoding, declared by one of its names, and the text
// they give.
struct EncodingRow {
    const char* name;
    // Goes into the XML declaration exactly as written, so its case, underscores and short forms
    // are part of what the row tests.
    const char* declared;
    std::string bytes;
    std::string text;
};
void PrintTo(const EncodingRow& row, std::ostream* os) { *os << row.name; }

class EncodingTest : public ::testing::TestWithParam<EncodingRow> {};

TEST_P(EncodingTest, DeclaredSingleByteEncodingsGiveTheirText) {
    // The markup is ASCII, which the encodings in the table share, so the row's raw bytes can be
    // joined into it without converting anything.
    const std::string document = std::string("<?xml version=\"1.0\" encoding=\"") + GetParam().declared +
                                 "\"?><R><TEXT>" + GetParam().bytes + "</TEXT></R>";
    const auto found = find_first_elements(document, kNames);
    ASSERT_TRUE(found.ok()) << found.error_message();
    EXPECT_EQ(found->at("TEXT"), GetParam().text);
}

// "Счёт" comes from three different byte strings, so mixing up the Cyrillic tables fails a row.
// Likewise A4 must give the euro sign in ISO-8859-15, where Latin-1 has the currency sign. The "d"
// in "Łódź" is written \x64 because a plain d after \xF3 would be read as one more hex digit of
// that escape.
INSTANTIATE_TEST_SUITE_P(
    Encodings, EncodingTest,
    ::testing::Values(
        // Cyrillic: "Привет" (hello), "Счёт" (invoice)
        EncodingRow{"Windows1251", "windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        EncodingRow{"Cp1251LowerCase", "cp1251", "\xD1\xF7\xB8\xF2", "Счёт"},
        EncodingRow{"Koi8R", "KOI8-R", "\xF3\xDE\xA3\xD4", "Счёт"},
        EncodingRow{"Iso88595", "ISO_8859-5", "\xC1\xE7\xF1\xE2", "Счёт"},
        // Central European: "Łódź", "Příliš"
        EncodingRow{"Windows1250", "Windows-1250", "\xA3\xF3\x64\x9F", "Łódź"},
        EncodingRow{"Latin2", "latin2", "P\xF8\xEDli\xB9", "Příliš"},
        // Greek: "Τιμολόγιο" (invoice)
        EncodingRow{"Iso88597", "ISO-8859-7", "\xD4\xE9\xEC\xEF\xEB\xFC\xE3\xE9\xEF", "Τιμολόγιο"},
        EncodingRow{"Windows1253", "windows-1253", "\xD4\xE9\xEC\xEF\xEB\xFC\xE3\xE9\xEF", "Τιμολόγιο"},
        // Turkish: "Fatura ğüşıöç"
        EncodingRow{"Windows1254", "windows-1254", "Fatura \xF0\xFC\xFE\xFD\xF6\xE7", "Fatura ğüşıöç"},
        EncodingRow{"Latin5", "ISO-8859-9", "\xDE\xDD\xD0", "ŞİĞ"},
        // Western, by the names the add-on's users write
        EncodingRow{"Latin1Alias", "latin1", "Caf\xE9", "Café"},
        EncodingRow{"Iso885915Euro", "ISO-8859-15", "\xA4 5", "€ 5"},
        EncodingRow{"AsciiAlias", "ascii", "Ravi", "Ravi"},
        EncodingRow{"Utf8WithoutDash", "utf8", "\xE2\x82\xB9 5 Caf\xC3\xA9", "₹ 5 Café"}),
    [](const auto& row) { return std::string(row.param.name); });

struct FaultRow {
    const char* name;
    std::string document;
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

// Documents that must be refused as a whole, even when a wanted element was already complete
// before the fault.
class FaultTest : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultTest, FailsWithThePlace) {
    const auto found = find_first_elements(GetParam().document, kNames);
    ASSERT_FALSE(found.ok());
    // The message must say where parsing stopped, and that holds for the empty document too.
    EXPECT_NE(found.error_message().find(": line "), std::string::npos) << found.error_message();
}

// EntityAmplification grows tenfold per level: a is 10 characters, b 100, c 1,000, up to h with
// 100,000,000, and TEXT refers to h ten times. A few hundred characters of input would thus expand
// to 1,000,000,000, so the parse has to end in an error instead of building that text. The
// Shift_JIS row holds a valid two-byte character; it is the encoding that is refused.
INSTANTIATE_TEST_SUITE_P(
    Documents, FaultTest,
    ::testing::Values(FaultRow{"MismatchedTag", "<R><MOBILE>1</R>"},
                      FaultRow{"HalfWritten", "<?xml version=\"1.0\"?>\n<R><MOBILE>98765</MOB"}, FaultRow{"Empty", ""},
                      FaultRow{"TwoRoots", "<R/><S/>"},
                      FaultRow{"UnknownEncoding", "<?xml version=\"1.0\" encoding=\"x-unknown\"?><R/>"},
                      FaultRow{"MultiByteEncodingIsNotTaken",
                               "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><R><TEXT>\x82\xA0</TEXT></R>"},
                      FaultRow{
                          "EntityAmplification",
                          "<!DOCTYPE R [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                          "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                          "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
                          "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
                          "]><R><TEXT>&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</TEXT></R>"}),
    [](const auto& row) { return std::string(row.param.name); });

// A drop file must not pull another file's content into a caption.
class ExternalEntityTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(secret_, "TOP-SECRET-CONTENT");
        // Makes a chain of two steps: a parser that loaded this DTD would learn the entity s, and
        // expanding s would then lead to the secret file.
        write_file(dir_ / "entities.dtd", "<!ENTITY s SYSTEM \"" + secret_.string() + "\">");
    }
    TempDir dir_;
    // Built from dir_, so it must stay declared after it; members are initialised in the order of
    // declaration.
    std::filesystem::path secret_ = dir_ / "secret.txt";
};

TEST_F(ExternalEntityTest, AnExternalEntityReferenceIsAnError) {
    const std::string doc =
        "<!DOCTYPE R [<!ENTITY s SYSTEM \"file://" + secret_.string() + "\">]><R><TEXT>&s;</TEXT></R>";
    // Here the document itself declares s, so the reference can't be taken for an unknown one, and
    // skipping it silently would not pass: the call has to fail.
    const auto found = find_first_elements(doc, kNames);
    EXPECT_FALSE(found.ok());
}

TEST_F(ExternalEntityTest, AnExternalDtdIsNotRead) {
    const std::string doc =
        "<!DOCTYPE R SYSTEM \"" + (dir_ / "entities.dtd").string() + "\"><R><TEXT>before &s; after</TEXT></R>";
    const auto found = find_first_elements(doc, kNames);
    // Both outcomes are accepted, an error or a skipped reference. In the second case nothing
    // stands in for &s;, which leaves the two spaces around it side by side.
    if (found.ok()) {
        EXPECT_EQ(found->at("TEXT"), "before  after");
    }
}

TEST_F(ExternalEntityTest, AnExternalParameterEntityIsNotRead) {
    // %p; would pull the DTD into the internal subset, a different route to the same declaration
    // of s.
    const std::string doc =
        "<!DOCTYPE R [<!ENTITY % p SYSTEM \"" + (dir_ / "entities.dtd").string() + "\"> %p; ]><R><TEXT>&s;</TEXT></R>";
    const auto found = find_first_elements(doc, kNames);
    if (found.ok()) {
        EXPECT_EQ(found->at("TEXT").find("TOP-SECRET"), std::string::npos);
    }
}

}  // namespace
}  // namespace dorvane::dispatch
