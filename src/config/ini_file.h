// A small in-memory INI document: sections, key=value items, and comment or
// blank lines kept as notes. Read-only: nothing here writes a file.
#ifndef LINEDETECT_INI_FILE_H
#define LINEDETECT_INI_FILE_H

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct IniEntry {
    std::string section;
    std::string key;
    std::string value;
};

class CIniFile {
public:
    bool Load(const std::string& path);
    std::string GetValue(const std::string& section, const std::string& key) const;
    void SetValue(const std::string& section, const std::string& key, const std::string& value);
    void Clear();

    static std::string& trimString(std::string& text);
    static std::string makeIniKey(const std::string& section, const std::string& key);
    static std::string intToString(int value);

    // The items in document order, each section's together; read by tests only.
    const std::list<IniEntry>& Entries() const { return m_entries; }

private:
    using EntryList = std::list<IniEntry>;
    // One place of the index: an entry with the hash of its (section, key)
    // pair, or nothing when entry is null.
    struct IndexSlot {
        size_t hash;
        IniEntry* entry;
    };

    IniEntry* findEntry(const std::string& section, const std::string& key);
    void insertEntry(const std::string& section, const std::string& key, const std::string& value);
    size_t findSlot(size_t hash, const std::string& section, const std::string& key) const;
    void addToIndex(IniEntry& entry);

    std::map<std::string, std::string> m_values; // joined key -> value
    EntryList m_entries;                          // document order, per section
    // The index of m_entries, so that a store need not walk it: each section's
    // last entry, and the entries by their (section, key) pair (open
    // addressing, at most half full), with those not yet in it. Views and
    // pointers go into the entries, which never move, and their section and
    // key strings, which never change once inserted.
    std::vector<IndexSlot> m_index;
    size_t m_indexed = 0;
    std::vector<IniEntry*> m_unindexed;
    std::unordered_map<std::string_view, EntryList::iterator> m_sectionEnds;
};

#endif
