// CIniFile: how a file's text becomes lookups, and the document operations.
// Only temporary files are used, so these tests need no sandbox.
#include "config/ini_file.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

// Section that owns whatever a load reads before the first header line. Lookups for top-of-file
// items and notes must use this name, because an empty section name is a different section, the
// one that '[ ]' opens.
const char* const HEADER = "__g_header__";

// Returns the path so that a call can sit directly inside Load(). Reusing a name in the same
// directory relies on writeFile replacing the old content, as the rows of checkLoadCases do with
// case.ini.
std::string writeTemp(const CTempDir& dir, const std::string& name, const std::string& text)
{
    writeFile(dir.at(name), text);
    return dir.at(name);
}

struct Lookup {
    const char* section;
    std::string key;
    // Because of this double meaning, a row that must prove an empty value was really stored first
    // puts a non-empty value under the same key and then expects "".
    std::string value; // "" also stands for "no such item"
};

struct LoadCase {
    const char* what;
    // A std::string and not a C string, so that a row can carry NUL bytes in the middle of its
    // text.
    std::string text;
    std::vector<Lookup> lookups;
};

// Every row loads its text into a fresh document and checks the lookups.
void checkLoadCases(const std::vector<LoadCase>& cases)
{
    CTempDir dir("ini_file_test");
    // A failed ASSERT leaves just this helper, not the test that called it. The helper has to
    // return void for the macro to compile.
    ASSERT_FALSE(dir.path().empty());
    for (const LoadCase& row : cases) {
        // Adds the row's description to a failure message, since all rows share the same two check
        // lines.
        SCOPED_TRACE(row.what);
        // A new document for each row: Load adds to what is already there, so a shared one would
        // let an earlier row's items satisfy or spoil a later lookup.
        CIniFile ini;
        EXPECT_TRUE(ini.Load(writeTemp(dir, "case.ini", row.text)));
        for (const Lookup& look : row.lookups)
            EXPECT_EQ(ini.GetValue(look.section, look.key), look.value)
                << "[" << look.section << "] " << look.key;
    }
}

} // namespace

TEST(IniLoad, TrimmingAndItems)
{
    // A line is trimmed, split at its first '=', and both halves are trimmed again. The length
    // check counts the trimmed line and wants three characters: 'k =' has three and stores an
    // empty value, 'k=' has two and is dropped, so 'old' survives. In the same way '= x' stores
    // under the empty key and '=x' does not.
    checkLoadCases({
        {"key and value are trimmed of spaces and tabs",
         "[S]\n  Key =  some value  \n\tTab\t=\tv\t\n",
         {{"S", "Key", "some value"}, {"S", "Tab", "v"}}},
        {"inner blanks stay", "[S]\nmy key = a  b\n", {{"S", "my key", "a  b"}}},
        {"only space, tab, CR and LF are trimmed: form feed and vertical tab stay",
         "[S]\n\fk = v\v\n",
         {{"S", "\fk", "v\v"}, {"S", "k", ""}}},
        {"a later '=' belongs to the value", "[S]\na=b=c\n", {{"S", "a", "b=c"}}},
        {"'= x' stores the empty key", "[S]\n= x\n", {{"S", "", "x"}}},
        {"'=x' is two characters, too short: dropped like 'k='",
         "[S]\n= old\n=x\n",
         {{"S", "", "old"}}},
        {"no end-of-line comments",
         "[S]\nIP = 10.0.0.1 ; office\n",
         {{"S", "IP", "10.0.0.1 ; office"}}},
        {"quotes have no meaning", "[S]\nk = \"v\"\n", {{"S", "k", "\"v\""}}},
        {"names and keys are case-sensitive",
         "[Net]\nWan = eth1\n",
         {{"Net", "Wan", "eth1"}, {"net", "Wan", ""}, {"Net", "wan", ""}}},
        {"a key stored twice keeps the later value", "[S]\nk = 1\nk = 2\n", {{"S", "k", "2"}}},
        {"'k =' stores an empty value, replacing the earlier one",
         "[S]\nk = old\nk =\n",
         {{"S", "k", ""}}},
        {"'k=' is too short and dropped, the earlier value stays",
         "[S]\nk = old\nk=\n",
         {{"S", "k", "old"}}},
        {"a line without '=' is dropped",
         "[S]\ngarbage\nk = v\n",
         {{"S", "garbage", ""}, {"S", "k", "v"}}},
        {"items before the first header belong to __g_header__",
         "k = top\n[S]\nk = s\n",
         {{HEADER, "k", "top"}, {"S", "k", "s"}}},
    });
}

TEST(IniLoad, SectionHeaders)
{
    // A header needs '[' as the first and ']' as the last character of the trimmed line, with at
    // least three characters in all. One bracket is taken from each end and the rest is trimmed,
    // so '[[x]]' gives '[x]' and '[ ]' gives the empty name. The header test comes before the
    // search for '=', or '[a=b]' would become an item with key '[a'.
    checkLoadCases({
        {"'[ Net ]' opens 'Net'", "[ Net ]\nk = v\n", {{"Net", "k", "v"}, {" Net ", "k", ""}}},
        {"blanks inside a name stay", "[ my net ]\nk = v\n", {{"my net", "k", "v"}}},
        {"'[ ]' opens the section with the empty name",
         "[A]\n[ ]\nk = v\n",
         {{"", "k", "v"}, {"A", "k", ""}}},
        {"'[]' is too short: the section stays 'A'",
         "[A]\n[]\nk = v\n",
         {{"A", "k", "v"}, {"", "k", ""}}},
        {"'[S] ; comment' is no header and no item: the section stays 'A'",
         "[A]\n[S] ; comment\nk = v\n",
         {{"A", "k", "v"}, {"S", "k", ""}, {"A", "__m_note0", ""}}},
        {"brackets inside a header belong to the name", "[[x]]\nk = v\n", {{"[x]", "k", "v"}}},
        {"a header with a trailing blank still counts", "  [A]\t\nk = v\n", {{"A", "k", "v"}}},
        {"'[a=b]' is a header, not an item",
         "[a=b]\nk = v\n",
         {{"a=b", "k", "v"}, {HEADER, "[a", ""}}},
        {"a repeated header adds to the same section",
         "[A]\nx = 1\n[B]\ny = 2\n[A]\nz = 3\n",
         {{"A", "x", "1"}, {"A", "z", "3"}, {"B", "y", "2"}, {"B", "z", ""}}},
        {"an empty section stores nothing",
         "[Empty]\n[B]\nk = v\n",
         {{"Empty", "k", ""}, {"Empty", "__m_note0", ""}, {"B", "k", "v"}}},
    });
}

TEST(IniLoad, NotesAndTheirNumbers)
{
    std::string eleven;
    // Numbers 0 to 10 make eleven notes, the last being the first with two digits. That is what
    // tells '__m_note10' apart from a padded '__m_note010'.
    for (int i = 0; i <= 10; ++i)
        eleven += "; n" + std::to_string(i) + "\n";
    // Notes are stored as ordinary values under '__m_note' plus a counter, so notes and items with
    // the same key overwrite each other and the later one wins. The counter moves on only when a
    // note is stored and returns to 0 at each accepted header. Markers are recognised before the
    // length check, which is why a lone ';' is a note while 'xy' is dropped.
    checkLoadCases({
        {"a comment and a blank line at the top",
         "# settings\n\n",
         {{HEADER, "__m_note0", "# settings"}, {HEADER, "__m_note1", ""}}},
        {"a blank line's note is empty: it replaces an item of the same key",
         "[S]\n__m_note0 = x\n\n",
         {{"S", "__m_note0", ""}}},
        {"a blank line of spaces and tabs is a note too",
         "[S]\n__m_note0 = x\n \t \n",
         {{"S", "__m_note0", ""}}},
        {"the note is the trimmed line, marker included",
         "   ; spaced out \t\n",
         {{HEADER, "__m_note0", "; spaced out"}}},
        {"';', '#' and '//' alone are notes",
         ";\n#\n//\n",
         {{HEADER, "__m_note0", ";"}, {HEADER, "__m_note1", "#"}, {HEADER, "__m_note2", "//"}}},
        {"'// text' is a note", "// c++ style\n", {{HEADER, "__m_note0", "// c++ style"}}},
        {"'/x' and 'x' are dropped without using a number",
         "; a\n/x\nx\n; b\n",
         {{HEADER, "__m_note0", "; a"}, {HEADER, "__m_note1", "; b"}}},
        {"too-short lines use no number",
         "; a\nxy\nk=\n; b\n",
         {{HEADER, "__m_note0", "; a"}, {HEADER, "__m_note1", "; b"}}},
        {"items and headers between notes use no number",
         "; a\nk = v\n; b\n",
         {{HEADER, "__m_note0", "; a"}, {HEADER, "__m_note1", "; b"}}},
        {"note numbers are decimal without leading zeros",
         eleven,
         {{HEADER, "__m_note9", "; n9"},
          {HEADER, "__m_note10", "; n10"},
          {HEADER, "__m_note010", ""}}},
        {"each section numbers from 0",
         "; g0\n; g1\n[A]\n; a0\n[B]\n# b0\n// b1\n",
         {{HEADER, "__m_note0", "; g0"},
          {HEADER, "__m_note1", "; g1"},
          {"A", "__m_note0", "; a0"},
          {"A", "__m_note1", ""},
          {"B", "__m_note0", "# b0"},
          {"B", "__m_note1", "// b1"}}},
        {"a repeated header numbers from 0 again and replaces those notes",
         "[A]\n; first a0\n; first a1\n[B]\n; b0\n[A]\n; second a0\n",
         {{"A", "__m_note0", "; second a0"},
          {"A", "__m_note1", "; first a1"},
          {"B", "__m_note0", "; b0"}}},
        {"'[]' does not restart the numbering",
         "[A]\n; a0\n[]\n; a1\n",
         {{"A", "__m_note0", "; a0"}, {"A", "__m_note1", "; a1"}}},
        {"an item '__m_note0' after the note wins",
         "[A]\n; c\n__m_note0 = x\n",
         {{"A", "__m_note0", "x"}}},
        {"the note after an item '__m_note0' wins",
         "[A]\n__m_note0 = x\n; c\n",
         {{"A", "__m_note0", "; c"}}},
    });
}

TEST(IniLoad, LineBreaksAndPieces)
{
    std::string longValue(2000, 'a');
    std::string keyPad(1019, 'x'); // "k = " + 1019 characters fill a 1023-character piece
    std::string notePad(1021, 'c');
    checkLoadCases({
        {"CRLF reads like LF",
         "; top\r\n[S]\r\nk = v\r\n; c\r\n\r\nj = w\r\n",
         {{HEADER, "__m_note0", "; top"},
          {"S", "k", "v"},
          {"S", "__m_note0", "; c"},
          {"S", "j", "w"}}},
        {"a CRLF blank line is an empty note",
         "[S]\r\n__m_note0 = x\r\n\r\n",
         {{"S", "__m_note0", ""}}},
        {"a last line without a line break", "[S]\nk = v", {{"S", "k", "v"}}},
        {"a last header without a line break", "k = top\n[S]", {{HEADER, "k", "top"}}},
        // A line over 1023 characters is refused whole: read in pieces, its tail would be
        // a line of its own.
        {"a long value is refused whole, the next line read",
         "[S]\nlong = " + longValue + "\nafter = yes\n",
         {{"S", "long", ""}, {"S", "after", "yes"}}},
        {"the tail of a long line that holds '=' is no item",
         "[S]\nk = " + keyPad + "tail = yes\n",
         {{"S", "k", ""}, {"S", "tail", ""}}},
        {"the tail of a long note is no note, and uses no number",
         "[S]\n; " + notePad + "# more\n; next\n",
         {{"S", "__m_note0", "; next"}, {"S", "__m_note1", ""}}},
        {"a long last line without a line break is refused", "[S]\nk = v\nj = " + longValue,
         {{"S", "k", "v"}, {"S", "j", ""}}},
        {"1023 characters and the line break are read whole",
         "[S]\nk = " + keyPad + "\nj = w\n",
         {{"S", "k", keyPad}, {"S", "j", "w"}, {"S", "__m_note0", ""}}},
        {"1023 characters and no line break at the end are read whole", "[S]\nk = " + keyPad,
         {{"S", "k", keyPad}}},
        {"1024 characters are refused", "[S]\nk = " + keyPad + "y\nj = w\n",
         {{"S", "k", ""}, {"S", "j", "w"}}},
        {"a long header is refused, its items stay in the section before",
         "[S]\n[" + longValue + "]\nk = v\n",
         {{"S", "k", "v"}}},
    });
}

TEST(IniLoad, NulBytesAndBinaryJunk)
{
    // Rows with a NUL go through bytes(), because a plain literal converted to std::string would
    // end at the first NUL. What follows a NUL is ignored up to the line break, so '[B' lacks its
    // closing bracket and is dropped, and a line that begins with NUL reads as blank and uses a
    // note number.
    checkLoadCases({
        {"a line is read up to its first NUL",
         bytes("[S]\nk = ab\0cd\nj = w\n"),
         {{"S", "k", "ab"}, {"S", "j", "w"}}},
        {"a line starting with NUL is an empty note",
         bytes("[S]\n\0k = v\n; c\n"),
         {{"S", "k", ""}, {"S", "__m_note0", ""}, {"S", "__m_note1", "; c"}}},
        {"a header cut by NUL is no header",
         bytes("[A]\n[B\0]\nk = v\n"),
         {{"A", "k", "v"}, {"B", "k", ""}}},
        {"bytes above 0x7f are ordinary characters",
         "\xff\xfe\x01\x02\n[S\x80]\n\x80\x81 = \x82\n",
         {{"S\x80", "\x80\x81", "\x82"}}},
    });

    // A blob of random bytes, then a well-formed section: loading survives the
    // junk and still reads what follows it.
    std::mt19937 random(20240601);
    // The generator has a fixed seed and mt19937's sequence is set by the standard, so a failure
    // repeats with the same bytes.
    std::string junk;
    for (int i = 0; i < 64 * 1024; ++i)
        junk += char(random() & 0xff);
    // The line break after the junk ends its last line, so that '[After]' stands at the start of a
    // line of its own. Only that section is checked, as the junk may leave entries elsewhere.
    checkLoadCases({
        {"random bytes, then a section", junk + "\n[After]\nk = v\n", {{"After", "k", "v"}}},
    });
}

TEST(IniLoad, EmptyMissingAndUnreadableFiles)
{
    CTempDir dir("ini_file_test");
    ASSERT_FALSE(dir.path().empty());

    // An empty file stores nothing, not even a blank note.
    CIniFile ini;
    // Marker under the very key that a first blank note would take: if an empty file counted as
    // one blank line, 'before' would turn into "".
    ini.SetValue(HEADER, "__m_note0", "before");
    EXPECT_TRUE(ini.Load(writeTemp(dir, "empty.ini", "")));
    EXPECT_EQ(ini.GetValue(HEADER, "__m_note0"), "before");

    // A missing file: false, errno from the open, the document unchanged.
    errno = 0;
    // errno is set to 0 first, so a value left by an earlier call cannot satisfy the check below.
    EXPECT_FALSE(ini.Load(dir.path() + "/missing.ini"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ini.GetValue(HEADER, "__m_note0"), "before");

    // A directory opens but cannot be read: a read error, reported as false.
    errno = 0;
    // On Linux a directory can be opened for reading and the failure shows only at the first read.
    // Load has to tell this read error from a normal end of file, and errno must still hold it
    // when Load returns.
    EXPECT_FALSE(ini.Load(dir.path()));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(ini.GetValue(HEADER, "__m_note0"), "before");
}

TEST(IniLoad, SecondFileAddsAndReplaces)
{
    CTempDir dir("ini_file_test");
    ASSERT_FALSE(dir.path().empty());
    CIniFile ini;
    ASSERT_TRUE(ini.Load(writeTemp(dir, "one.ini", "; one\n[A]\nx = 1\ny = 1\n")));
    // The second load starts again in __g_header__ with note number 0.
    ASSERT_TRUE(ini.Load(writeTemp(dir, "two.ini", "top = 2\n; two\n[A]\ny = 2\n")));

    // Not in the second file, so the first file's value stays: a load merges and does not clear.
    EXPECT_EQ(ini.GetValue("A", "x"), "1");
    EXPECT_EQ(ini.GetValue("A", "y"), "2");
    EXPECT_EQ(ini.GetValue(HEADER, "top"), "2");
    // The first file ended inside [A]. If the current section carried over to the next load, 'top'
    // would land here and not in the header section.
    EXPECT_EQ(ini.GetValue("A", "top"), "");
    // Both files' notes got number 0 in the same section, so '; two' took the place of '; one'.
    EXPECT_EQ(ini.GetValue(HEADER, "__m_note0"), "; two");
}

TEST(IniDocument, JoinedKeyCollision)
{
    // ('a', 'b@^@c') and ('a@^@b', 'c') join to the same key: one value for both.
    CIniFile ini;
    // Both pairs join to 'a@^@b@^@c', since nothing escapes the separator inside a name. Lookups
    // go by the joined key alone, so a store through one pair changes what the other returns.
    ini.SetValue("a", "b@^@c", "1");
    EXPECT_EQ(ini.GetValue("a@^@b", "c"), "1");
    ini.SetValue("a@^@b", "c", "2");
    EXPECT_EQ(ini.GetValue("a", "b@^@c"), "2");
    EXPECT_EQ(ini.GetValue("a@^@b", "c"), "2");

    CTempDir dir("ini_file_test");
    ASSERT_FALSE(dir.path().empty());
    CIniFile loaded;
    ASSERT_TRUE(loaded.Load(writeTemp(dir, "joined.ini", "[a]\nb@^@c = 1\n[a@^@b]\nc = 2\n")));
    // Load stores by the same joined key: the '2' from the second section replaced the '1' from
    // the first.
    EXPECT_EQ(loaded.GetValue("a", "b@^@c"), "2");
}

TEST(IniDocument, SetGetAndClear)
{
    CIniFile ini;
    EXPECT_EQ(ini.GetValue("S", "k"), "");

    ini.SetValue("S", "k", "v");
    ini.SetValue("T", "k", "w");
    ini.SetValue("S", "j", "x");
    EXPECT_EQ(ini.GetValue("S", "k"), "v");
    EXPECT_EQ(ini.GetValue("T", "k"), "w");
    EXPECT_EQ(ini.GetValue("S", "j"), "x");
    EXPECT_EQ(ini.GetValue("s", "k"), "");

    ini.SetValue("S", "k", "v2");
    EXPECT_EQ(ini.GetValue("S", "k"), "v2");
    EXPECT_EQ(ini.GetValue("T", "k"), "w");

    // Values are stored as given: no trimming outside Load.
    ini.SetValue("S", " pad ", " p ");
    // The blanks are part of the key here. Load trims its keys, so it could not produce this one.
    EXPECT_EQ(ini.GetValue("S", " pad "), " p ");

    ini.Clear();
    EXPECT_EQ(ini.GetValue("S", "k"), "");
    EXPECT_EQ(ini.GetValue("T", "k"), "");
    EXPECT_EQ(ini.GetValue("S", "j"), "");

    // A cleared document works like a new one.
    ini.SetValue("S", "k", "again");
    EXPECT_EQ(ini.GetValue("S", "k"), "again");
    CTempDir dir("ini_file_test");
    ASSERT_FALSE(dir.path().empty());
    // Besides working after Clear, Load keeps the pair set by hand just before, as the last check
    // shows.
    ASSERT_TRUE(ini.Load(writeTemp(dir, "after.ini", "[S]\nj = y\n")));
    EXPECT_EQ(ini.GetValue("S", "j"), "y");
    EXPECT_EQ(ini.GetValue("S", "k"), "again");
}

TEST(IniUtility, TrimString)
{
    struct Row {
        std::string text;
        std::string trimmed;
    };
    // The blank set is space, tab, CR and LF, and only the two ends are touched. Text made of
    // blanks alone must shrink to an empty string.
    const Row rows[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\r\nvalue\r\n", "value"},
        {"\fx\v", "\fx\v"}, // not in the blank set
        {"a\t \tb", "a\t \tb"},
    };
    for (const Row& row : rows) {
        // trimString changes its argument in place, so it gets a copy, and the untouched row can
        // still be printed on failure.
        std::string text = row.text;
        std::string& result = CIniFile::trimString(text);
        // Compares addresses, not text: the returned reference must be the argument itself and not
        // some other string.
        EXPECT_EQ(&result, &text);
        EXPECT_EQ(text, row.trimmed) << "from '" << row.text << "'";
    }
}

TEST(IniUtility, KeysAndNumbers)
{
    EXPECT_EQ(CIniFile::makeIniKey("WAN_INTERFACE_1", "Wan"), "WAN_INTERFACE_1@^@Wan");
    // The separator is present even between empty names, so this key is not an empty string.
    EXPECT_EQ(CIniFile::makeIniKey("", ""), "@^@");

    struct Row {
        int value;
        const char* text;
    };
    // INT_MIN is the edge case: its positive counterpart does not fit in an int, so a conversion
    // that negates first would overflow.
    const Row rows[] = {
        {0, "0"}, {10, "10"}, {-5, "-5"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const Row& row : rows)
        EXPECT_EQ(CIniFile::intToString(row.value), row.text);
}

// The file as written, line by line: what the preflight check reads for repeats.
TEST(IniLines, EachLineAsLoadReadsIt)
{
    CTempDir dir("ini_file_test");
    ASSERT_FALSE(dir.path().empty());
    std::string longValue(1100, 'v'); // over 1023 bytes: the line is refused whole
    std::string path = writeTemp(
        dir, "lines.ini",
        "; note\n[ S ]\n  Key = a b \nab\nno equals sign\n\n[S]\nK = " + longValue + "\nx = 1");
    std::vector<std::string> seen;
    auto use = [](const IniLine& line, void* context) {
        const char* kinds[] = {"note", "ignored", "header", "item", "too long"};
        static_cast<std::vector<std::string>*>(context)->push_back(
            std::to_string(line.number) + " " + kinds[int(line.kind)] + " '" +
            line.name.substr(0, 8) + "' '" + line.value.substr(0, 8) + "'");
    };
    ASSERT_TRUE(readIniLines(path, use, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"1 note '; note' ''", "2 header 'S' ''",
                                              "3 item 'Key' 'a b'", "4 ignored 'ab' ''",
                                              "5 ignored 'no equal' ''", "6 note '' ''",
                                              "7 header 'S' ''", "8 too long 'K = vvvv' ''",
                                              "9 item 'x' '1'"}));
    errno = 0;
    EXPECT_FALSE(readIniLines(dir.at("none.ini"), use, &seen));
    EXPECT_EQ(errno, ENOENT);
}
