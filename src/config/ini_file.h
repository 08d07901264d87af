// A small in-memory INI document: sections, key=value items, and comment or
// blank lines kept as notes. Read-only: nothing here writes a file.
#ifndef LINEDETECT_INI_FILE_H
#define LINEDETECT_INI_FILE_H

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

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
    // Where a section's entries stand in m_entries. The views point into the
    // entries' own strings, which never move or change once inserted.
    struct SectionIndex {
        EntryList::iterator last;
        std::unordered_map<std::string_view, EntryList::iterator> keys;
    };

    std::map<std::string, std::string> m_values; // joined key -> value
    EntryList m_entries;                          // document order, per section
    std::unordered_map<std::string_view, SectionIndex> m_sections; // index of m_entries
};

#endif
