// CIniFile's index against the plain list walk it replaces: the same stores
// must leave the same entries, in the same order, and the same lookups.
#include "config/ini_file.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The document without an index: every store walks the list from the front.
struct PlainDocument {
    std::map<std::string, std::string> values;
    std::list<IniEntry> entries;

    void SetValue(const std::string& section, const std::string& key, const std::string& value)
    {
        values[CIniFile::makeIniKey(section, key)] = value;
        auto sectionEnd = entries.end();
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            if (entry->section != section)
                continue;
            if (entry->key == key) {
                entry->value = value;
                return;
            }
            sectionEnd = std::next(entry);
        }
        entries.insert(sectionEnd, IniEntry{section, key, value});
    }
};

struct Store {
    std::string section;
    std::string key;
    std::string value;
};

std::string describe(const IniEntry& entry)
{
    return "[" + entry.section + "] " + entry.key + " = " + entry.value;
}

std::vector<std::string> describe(const std::list<IniEntry>& entries)
{
    std::vector<std::string> lines;
    for (const IniEntry& entry : entries)
        lines.push_back(describe(entry));
    return lines;
}

// Applies the stores to both documents and compares entries and lookups,
// including pairs that were never stored.
void expectSameDocument(const std::vector<Store>& stores)
{
    CIniFile indexed;
    PlainDocument plain;
    for (const Store& store : stores) {
        indexed.SetValue(store.section, store.key, store.value);
        plain.SetValue(store.section, store.key, store.value);
    }
    EXPECT_EQ(describe(indexed.Entries()), describe(plain.entries));
    for (const IniEntry& entry : plain.entries)
        EXPECT_EQ(indexed.GetValue(entry.section, entry.key),
                  plain.values[CIniFile::makeIniKey(entry.section, entry.key)])
            << describe(entry);
    EXPECT_EQ(indexed.GetValue("never", "stored"), "");
}

struct StoreCase {
    const char* what;
    std::vector<Store> stores;
};

TEST(IniIndex, SameAsListWalkOnCases)
{
    const StoreCase cases[] = {
        {"empty document", {}},
        {"a key stored twice stays where it first came",
         {{"S", "a", "1"}, {"S", "b", "2"}, {"S", "a", "3"}}},
        {"a section that comes back grows after its last entry",
         {{"A", "x", "1"}, {"B", "y", "2"}, {"A", "z", "3"}, {"B", "w", "4"}, {"C", "v", "5"}}},
        {"joined-key collision: one value, two entries",
         {{"a", "b@^@c", "1"}, {"a@^@b", "c", "2"}, {"a", "b@^@c", "3"}}},
        {"notes and a key named like a note share one entry",
         {{"__g_header__", "__m_note0", "# top"},
          {"S", "__m_note0", ""},
          {"S", "k", "v"},
          {"S", "__m_note0", "; again"},
          {"__g_header__", "__m_note1", ""}}},
        {"empty section and empty key",
         {{"", "", "e"}, {"S", "", "f"}, {"", "k", "g"}, {"", "", "h"}}},
        {"names differ only by case", {{"S", "k", "1"}, {"s", "k", "2"}, {"S", "K", "3"}}},
    };
    for (const StoreCase& row : cases) {
        SCOPED_TRACE(row.what);
        expectSameDocument(row.stores);
    }
}

// Small alphabets, so that sections repeat, keys collide and values change.
std::vector<Store> generatedStores(unsigned seed, int count)
{
    const char* const sections[] = {"", "A", "B", "a", "a@^@b", "__g_header__", "WAN_INTERFACE_1"};
    const char* const keys[] = {"", "k", "K", "b@^@c", "c", "__m_note0", "__m_note1", "Wan"};
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return int(random() % unsigned(n)); };
    std::vector<Store> stores;
    for (int i = 0; i < count; ++i)
        stores.push_back({sections[pick(7)], keys[pick(8)], std::to_string(pick(1000))});
    return stores;
}

TEST(IniIndex, SameAsListWalkOnGeneratedStores)
{
    for (unsigned seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expectSameDocument(generatedStores(seed, 1 + int(seed) * 7));
    }
}

// Hundreds of sections and pairs, as a gateway file may hold: both indexes outgrow their
// first size several times over.
TEST(IniIndex, SameAsListWalkWhileTheIndexGrows)
{
    std::vector<Store> stores;
    for (int i = 0; i < 600; ++i)
        stores.push_back({"WAN_INTERFACE_" + std::to_string(i % 300), i < 300 ? "Wan" : "IP",
                          std::to_string(i)});
    expectSameDocument(stores);
}

// Through Load: repeated headers, notes numbered from 0 again, a key that
// comes back, and a second file into the same document.
TEST(IniIndex, LoadKeepsDocumentOrder)
{
    CTempDir dir("ini_index_test");
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir.at("one.ini"),
              "# top\n[A]\nx = 1\n; a\n[B]\ny = 2\n[A]\n; a again\nz = 3\nx = 4\n");
    writeFile(dir.at("two.ini"), "[B]\nw = 5\n[C]\nv = 6\n");
    CIniFile ini;
    ASSERT_TRUE(ini.Load(dir.at("one.ini")));
    ASSERT_TRUE(ini.Load(dir.at("two.ini")));
    const std::vector<std::string> expected = {
        "[__g_header__] __m_note0 = # top",
        "[A] x = 4",
        "[A] __m_note0 = ; a again",
        "[A] z = 3",
        "[B] y = 2",
        "[B] w = 5",
        "[C] v = 6",
    };
    EXPECT_EQ(describe(ini.Entries()), expected);

    ini.Clear();
    EXPECT_TRUE(ini.Entries().empty());
    ini.SetValue("A", "x", "again"); // the index went with the entries
    EXPECT_EQ(describe(ini.Entries()), std::vector<std::string>{"[A] x = again"});
}

} // namespace
