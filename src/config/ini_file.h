// A small in-memory INI document: sections, key=value items, and comment or
// blank lines kept as notes. Read-only: nothing here writes a file.
#ifndef LINEDETECT_INI_FILE_H
#define LINEDETECT_INI_FILE_H

#include <list>
#include <map>
#include <string>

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

private:
    std::map<std::string, std::string> m_values; // joined key -> value
    std::list<IniEntry> m_entries;               // document order, per section
};

#endif
