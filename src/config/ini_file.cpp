#include "config/ini_file.h"

#include <cstdio>
#include <functional>
#include <iterator>

namespace {
const char* const HEADER_SECTION = "__g_header__";
const char* const NOTE_KEY = "__m_note";
const char* const KEY_JOINER = "@^@";
const char* const BLANKS = " \t\r\n";
const size_t INDEX_FIRST_SIZE = 64; // a power of two, as every later size

size_t pairHash(const std::string& section, const std::string& key)
{
    size_t first = std::hash<std::string_view>()(section);
    size_t second = std::hash<std::string_view>()(key);
    return first ^ (second + 0x9e3779b97f4a7c15 + (first << 6) + (first >> 2));
}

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
    // A joined key new to m_values is a new (section, key) pair as well; only
    // a joined key stored before needs the index to find the pair's entry.
    if (!m_values.insert_or_assign(makeIniKey(section, key), value).second) {
        IniEntry* stored = findEntry(section, key);
        if (stored) {
            stored->value = value;
            return;
        }
    }
    insertEntry(section, key, value);
}

// Entries join the index only when a joined key comes again, all that came
// since the last time at once: a document without repeats never builds it.
IniEntry* CIniFile::findEntry(const std::string& section, const std::string& key)
{
    for (IniEntry* entry : m_unindexed)
        addToIndex(*entry);
    m_unindexed.clear();
    if (m_index.empty())
        return nullptr;
    return m_index[findSlot(pairHash(section, key), section, key)].entry;
}

// A new section starts at the end; a known one grows after its last entry.
void CIniFile::insertEntry(const std::string& section, const std::string& key,
                           const std::string& value)
{
    auto end = m_sectionEnds.find(section);
    auto at = end == m_sectionEnds.end() ? m_entries.end() : std::next(end->second);
    auto entry = m_entries.insert(at, IniEntry{section, key, value});
    if (end == m_sectionEnds.end())
        m_sectionEnds.emplace(entry->section, entry);
    else
        end->second = entry;
    m_unindexed.push_back(&*entry);
}

// The slot that holds the pair's entry, or the free slot where it would go.
size_t CIniFile::findSlot(size_t hash, const std::string& section, const std::string& key) const
{
    size_t mask = m_index.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const IndexSlot& place = m_index[slot];
        if (!place.entry ||
            (place.hash == hash && place.entry->key == key && place.entry->section == section))
            return slot;
    }
}

void CIniFile::addToIndex(IniEntry& entry)
{
    if (2 * (m_indexed + 1) > m_index.size()) {
        std::vector<IndexSlot> old(m_index.empty() ? INDEX_FIRST_SIZE : 2 * m_index.size());
        old.swap(m_index);
        for (const IndexSlot& place : old)
            if (place.entry)
                m_index[findSlot(place.hash, place.entry->section, place.entry->key)] = place;
    }
    size_t hash = pairHash(entry.section, entry.key);
    m_index[findSlot(hash, entry.section, entry.key)] = IndexSlot{hash, &entry};
    ++m_indexed;
}

void CIniFile::Clear()
{
    m_index.clear(); // the index points into m_entries
    m_indexed = 0;
    m_unindexed.clear();
    m_sectionEnds.clear();
    m_values.clear();
    m_entries.clear();
}
