/*
 * Pins down how host file names in UTF-8 become DOS 8.3 names in CP437. A name has a plain DOS
 * form or none; AssignDosNames takes a whole directory and hands out numbered aliases where the
 * plain form is missing or already taken. CanonicalDosName works on CP437 names and cuts long
 * parts instead of refusing them, and wildcards are compared as FCB patterns against FCB names.
 * The tests share no state, so their order does not matter.
 */
#include "platform/host/HostNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

struct PlainNameCase {
    const char* HostName;
    const char* DosName;  // nullptr: no plain name
};

TEST(HostNames, PlainNameOnlyForValid83NamesAfterUpperCasingAndCp437) {
    // Upper-casing reaches the ASCII letters but not é: the UTF-8 pair C3 A9 becomes 82h and stays
    // so, while the t beside it becomes T. A trailing dot, a second dot or a blank rules out a
    // plain name, however short.
    const PlainNameCase cases[] = {
        {"readme.txt", "README.TXT"},
        {"A.COM", "A.COM"},
        {"command", "COMMAND"},
        {"12345678.123", "12345678.123"},
        {"don't{}.~$!", "DON'T{}.~$!"},
        {"\xC3\xA9t\xC3\xA9.txt", "\x82T\x82.TXT"},  // UTF-8 "été" in CP437
        {"\xC5\x91.com", "\x93.COM"},                 // Hungarian o double acute at 93h
        {"longfilename.txt", nullptr},
        {"file.html", nullptr},
        {"a.b.c", nullptr},
        {".bashrc", nullptr},
        {"name.", nullptr},
        {"my file", nullptr},
        {"a+b", nullptr},
        {"semi;colon", nullptr},
        {"\xE6\x97\xA5\xE6\x9C\xAC", nullptr},  // not in the code page
        {"bad\xFFutf8", nullptr},
    };
    for (const PlainNameCase& testCase : cases) {
        std::optional<std::string> plain = PlainDosNameOf(testCase.HostName);
        if (testCase.DosName == nullptr)
            EXPECT_FALSE(plain.has_value()) << testCase.HostName;
        else
            EXPECT_EQ(plain.value_or("<none>"), testCase.DosName) << testCase.HostName;
        // A listing takes the name's FCB form in the same pass.
        std::string dosName = "<left>";
        FcbName fcb{};
        bool taken = PlainDosNameInto(testCase.HostName, dosName, fcb);
        EXPECT_EQ(taken, testCase.DosName != nullptr) << testCase.HostName;
        if (taken) EXPECT_EQ(fcb, FcbNameOf(dosName)) << testCase.HostName;
        // Refusal must leave the caller's string untouched, which the marker set before the call
        // shows; the FCB is not checked then.
        if (!taken) EXPECT_EQ(dosName, "<left>") << testCase.HostName;
    }
}

// A FAT entry's name is taken byte by byte as CP437, yet it must come out
// as the same plain name (or as none) that its UTF-8 form gives: every
// byte, alone, in the base, in the extension and past the lengths DOS
// allows, lower-case letters, blanks and dots included.
TEST(HostNames, PlainNameOfCp437BytesIsThePlainNameOfTheirUtf8) {
    for (unsigned value = 0; value < 0x100; ++value) {
        const std::string byte(1, static_cast<char>(value));
        // EIGHTCHR plus the byte makes a base of nine, one too many, while A.BC plus the byte
        // fills the extension to exactly three. With a dot as the byte, the same shapes give
        // doubled and trailing dots.
        for (const std::string& name : {byte, "A" + byte, byte + "B", "NAME" + byte + ".EXT", "A." + byte,
                                        "FILE." + byte + "X", "EIGHTCHR" + byte, "A.BC" + byte}) {
            // Both outputs start out equal, so the comparisons below also hold the two functions
            // to the same result for refused names.
            std::string fromBytes = "<left>";
            std::string fromText = "<left>";
            FcbName bytesFcb{};
            FcbName textFcb{};
            bool takenFromBytes = PlainDosNameOfCp437Into(name, fromBytes, bytesFcb);
            bool takenFromText = PlainDosNameInto(Cp437ToUtf8(name), fromText, textFcb);
            EXPECT_EQ(takenFromBytes, takenFromText) << value << " in " << name;
            EXPECT_EQ(fromBytes, fromText) << value << " in " << name;
            EXPECT_EQ(bytesFcb, textFcb) << value << " in " << name;
        }
    }
}

TEST(HostNames, SortedFirstOfCollidingNamesKeepsPlainNameOthersGetAliases) {
    std::vector<std::string> hostNames = {"LongFileName.txt", "longfilename2.txt", "a.com",
                                          "A.COM", ".profile", "archive.tar.gz", "x y z.doc"};
    // Capitals sort before small letters, so A.COM keeps its name though a.com is listed first and
    // has to take A~1.COM. An alias drops blanks and the leading dot, and takes its extension from
    // after the last dot: archive.tar.gz gives ARCHIV~1.GZ.
    std::vector<std::string> expected = {"LONGFI~1.TXT", "LONGFI~2.TXT", "A~1.COM",
                                         "A.COM", "PROFIL~1", "ARCHIV~1.GZ", "XYZ~1.DOC"};
    EXPECT_EQ(AssignDosNames(hostNames), expected);
}

TEST(HostNames, AliasesDependOnDirectoryContentNotOnListingOrder) {
    std::vector<std::string> hostNames;
    // All thirty begin alike, so they compete for the same alias numbers and a dependence on
    // listing order would show.
    for (int index = 0; index < 30; ++index) hostNames.push_back("Long File Number " + std::to_string(index) + ".text");
    hostNames.push_back("readme.txt");
    hostNames.push_back("README.TXT");
    std::vector<std::string> first = AssignDosNames(hostNames);
    std::map<std::string, std::string> byHostName;
    for (size_t index = 0; index < hostNames.size(); ++index) byHostName[hostNames[index]] = first[index];

    std::mt19937 shuffler(1234);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(hostNames.begin(), hostNames.end(), shuffler);
        std::vector<std::string> again = AssignDosNames(hostNames);
        for (size_t index = 0; index < hostNames.size(); ++index)
            EXPECT_EQ(again[index], byHostName[hostNames[index]]) << hostNames[index];
    }
    EXPECT_EQ(byHostName["README.TXT"], "README.TXT");
    EXPECT_EQ(byHostName["readme.txt"], "README~1.TXT");
}

TEST(HostNames, TenthAliasShortensStemToKeepEightCharacters) {
    std::vector<std::string> hostNames;
    // Adding 100 keeps the number at three digits, so the names are already in sorted order and
    // can be checked by index. With bare numbers, 10 would sort before 2.
    for (int index = 1; index <= 11; ++index) hostNames.push_back("longfilename" + std::to_string(100 + index) + ".txt");
    std::vector<std::string> names = AssignDosNames(hostNames);
    EXPECT_EQ(names[0], "LONGFI~1.TXT");
    EXPECT_EQ(names[8], "LONGFI~9.TXT");
    // ~9 leaves six characters for the stem, ~10 only five: LONGF plus three is again eight.
    EXPECT_EQ(names[9], "LONGF~10.TXT");
    EXPECT_EQ(names[10], "LONGF~11.TXT");
}

TEST(HostNames, AliasSkipsNumberThatAHostNameTakesPlainly) {
    std::vector<std::string> names = AssignDosNames({"longfilename.txt", "LONGFI~1.TXT"});
    EXPECT_EQ(names[0], "LONGFI~2.TXT");
    EXPECT_EQ(names[1], "LONGFI~1.TXT");
}

struct CanonicalCase {
    const char* Given;
    const char* Canonical;  // nullptr: DOS refuses the name
};

TEST(HostNames, CanonicalNameIsUpperCaseCutTo83OrRefused) {
    // Unlike for the plain name, parts that are too long are cut and a trailing dot is dropped:
    // verylongname.text gives VERYLONG.TEX, and "FOO." gives FOO.
    const CanonicalCase cases[] = {
        {"readme.txt", "README.TXT"},
        {"verylongname.text", "VERYLONG.TEX"},
        {"FOO.", "FOO"},
        {"A~1.COM", "A~1.COM"},
        {"\x82t\x82", "\x82T\x82"},
        {"a.b.c", nullptr},
        {"*.com", nullptr},
        {"file?.txt", nullptr},
        {"", nullptr},
        {".txt", nullptr},
        {"a|b", nullptr},
        {"with space", nullptr},
        // Already as DOS keeps them, and just past it.
        {"README.TXT", "README.TXT"},
        {"ABCDEFGH.EXE", "ABCDEFGH.EXE"},
        {"ABCDEFGHI.EXE", "ABCDEFGH.EXE"},
        {"FOO.COMX", "FOO.COM"},
        {"A.B.C", nullptr},
        {"NAME", "NAME"},
        {"\x82T\x82.COM", "\x82T\x82.COM"},
    };
    for (const CanonicalCase& testCase : cases) {
        std::optional<std::string> canonical = CanonicalDosName(testCase.Given);
        if (testCase.Canonical == nullptr)
            EXPECT_FALSE(canonical.has_value()) << testCase.Given;
        else
            EXPECT_EQ(canonical.value_or("<refused>"), testCase.Canonical) << testCase.Given;
    }
}

struct MatchCase {
    const char* Pattern;
    const char* Name;
    bool Matches;
};

TEST(HostNames, PatternsMatchAsDosExpandsThemIntoElevenBytes) {
    const MatchCase cases[] = {
        {"*.*", "FOO.TXT", true},   {"*.*", "FOO", true},        {"*.*", ".", true},
        {"*.*", "..", true},        {"*", "FOO", true},          {"*", "FOO.TXT", false},
        {"*.COM", "A.COM", true},   {"*.com", "A.COM", true},    {"*.COM", "A.EXE", false},
        {"A?.COM", "A.COM", true},  {"A?.COM", "AB.COM", true},  {"A?.COM", "ABC.COM", false},
        {"F*X.TXT", "FOO.TXT", true}, {"????????.???", "ABCDEFGH.IJK", true},
        {"*.", "FOO", true},        {"*.", "FOO.TXT", false},    {"?.*", "..", false},
        {"FOO.TXT", "FOO.TXT", true}, {"FOO.TXT", "FOO.TX", false},
    };
    for (const MatchCase& testCase : cases)
        EXPECT_EQ(FcbMatches(FcbPatternOf(testCase.Pattern), FcbNameOf(testCase.Name)), testCase.Matches)
            << testCase.Pattern << " against " << testCase.Name;
}

TEST(HostNames, Cp437AndUtf8ConvertBothWaysIncludingHungarianLetters) {
    const std::string cp437 = "\x82\x93\x96\x8D\x8F\x97 A";
    const std::string utf8 = "\xC3\xA9\xC5\x91\xC5\xB1\xC3\x8D\xC3\x81\xC3\x9A A";
    EXPECT_EQ(Cp437ToUtf8(cp437), utf8);
    EXPECT_EQ(Utf8ToCp437Leniently(utf8), cp437);
    // Bytes that are not valid UTF-8, and characters the code page lacks, come through unchanged
    // instead of being dropped or replaced.
    EXPECT_EQ(Utf8ToCp437Leniently("keep\xFF\xE6\x97\xA5"), "keep\xFF\xE6\x97\xA5");
}

}  // namespace
