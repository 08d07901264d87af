#include "config/ini_file.h"

#include <cstdio>

namespace {
const char* const HEADER_SECTION = "__g_header__";
const char* const NOTE_KEY = "__m_note";
const char* const KEY_JOINER = "@^@";
const char* const BLANKS = " \t\r\n";

bool isNote(const std::string& text)
{
    return text.empty() || text[0] == ';' || text[0] == '#' || text.compare(0, 2, "//") == 0;
}
} // namespace

std::string& CIniFile::trimString(std::string& text)
{
    text.erase(0, text.find_first_not_of(BLANKS));
    text.erase(text.find_last_not_of(BLANKS) + 1);
    return text;
}

std::string CIniFile::makeIniKey(const std::string& section, const std::string& key)
{
    return section + KEY_JOINER + key;
}

std::string CIniFile::intToString(int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return text;
}

bool CIniFile::Load(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rt");
    if (!file)
        return false; // errno is still the open's, for the caller's message
    flockfile(file);
    std::string section = HEADER_SECTION;
    int note = 0;
    char piece[1024];
    while (fgets(piece, sizeof piece, file)) {
        std::string text(piece); // up to the first NUL byte
        trimString(text);
        size_t n = text.size();
        size_t equals;
        if (isNote(text)) {
            SetValue(section, NOTE_KEY + intToString(note++), text);
        } else if (n <= 2) {
            // too short to be a header or an item
        } else if (text[0] == '[' && text[n - 1] == ']') {
            section = text.substr(1, n - 2);
            trimString(section);
            note = 0;
        } else if ((equals = text.find('=')) != std::string::npos) {
            std::string key = text.substr(0, equals);
            std::string value = text.substr(equals + 1);
            SetValue(section, trimString(key), trimString(value));
        }
    }
    bool failed = ferror(file) != 0;
    funlockfile(file);
    fclose(file);
    return !failed;
}

std::string CIniFile::GetValue(const std::string& section, const std::string& key) const
{
    auto found = m_values.find(makeIniKey(section, key));
    return found == m_values.end() ? std::string() : found->second;
}

void CIniFile::SetValue(const std::string& section, const std::string& key,
                        const std::string& value)
{
    m_values[makeIniKey(section, key)] = value;
    auto known = m_sections.find(section);
    if (known == m_sections.end()) {
        // A new section starts at the end of the document.
        auto entry = m_entries.insert(m_entries.end(), IniEntry{section, key, value});
        SectionIndex& index = m_sections[entry->section];
        index.last = entry;
        index.keys.emplace(entry->key, entry);
        return;
    }
    SectionIndex& index = known->second;
    auto stored = index.keys.find(key);
    if (stored != index.keys.end()) {
        stored->second->value = value;
        return;
    }
    // A known section grows after its last entry.
    index.last = m_entries.insert(std::next(index.last), IniEntry{section, key, value});
    index.keys.emplace(index.last->key, index.last);
}

void CIniFile::Clear()
{
    m_sections.clear(); // its views point into m_entries
    m_values.clear();
    m_entries.clear();
}
