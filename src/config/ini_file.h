// A small in-memory INI document: sections, key=value items, and comment or
// blank lines kept as notes. Read-only: nothing here writes a file.
#ifndef LINEDETECT_INI_FILE_H
#define LINEDETECT_INI_FILE_H

#include <cstddef>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

struct IniEntry {
    std::string section;
    std::string key;
    std::string value;
};

// The longest line the configuration readers take (the gateway file's and the lease
// files'), its line break not counted. A longer line is refused whole: read in pieces, its
// tail would become a line of its own, a value or a key it never was.
const int TEXT_LINE_MAX = 1023;

// One line of a text file as fgets reads it, its line break kept.
struct TextLine {
    char text[TEXT_LINE_MAX + 2]; // the line and its NUL; a longer line's first part
    bool tooLong;                 // longer than TEXT_LINE_MAX: read to its end, not taken
    bool ended;                   // it had a line break (the last line of a file may not)
};
// The next line of file; false at the end of the file or on a read error (ferror tells).
bool readTextLine(FILE* file, TextLine& line);

// One line of an INI text as Load reads it: up to its first NUL byte, trimmed. A line
// longer than TEXT_LINE_MAX is TooLong, and nothing of it is taken.
enum class IniLineKind { Note, Ignored, Header, Item, TooLong };
struct IniLine {
    IniLineKind kind;
    int number;        // 1 for the file's first line
    std::string name;  // Header: the section; Item: the key; Note: the whole text
    std::string value; // Item: the value
};

// Hands every line of the file at path to use, in order, read by Load's own rules; false
// when it cannot be opened (errno kept) or reading fails.
bool readIniLines(const std::string& path, void (*use)(const IniLine& line, void* context),
                  void* context);

// One place of an entry index: an entry and its hash, or nothing when unused.
struct IniIndexSlot {
    size_t hash;
    std::list<IniEntry>::iterator entry;
    bool used;
};

// Entries by a hash of their section, or of their section and key; open
// addressing, never more than half full.
struct IniEntryIndex {
    std::vector<IniIndexSlot> slots;
    size_t used = 0;
};

class CIniFile {
public:
    CIniFile() = default;
    // The index refers into the document's own entries: a copy would share them.
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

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
    IniEntry* findEntry(const std::string& section, const std::string& key);
    void insertEntry(const std::string& section, const std::string& key, const std::string& value);

    std::map<std::string, std::string> m_values; // joined key -> value
    std::list<IniEntry> m_entries;               // document order, per section
    // The index of m_entries, so that a store need not walk it: each section's
    // last entry, and the entries by their (section, key) pair with those not
    // in it yet. Entries never move, and their section and key never change.
    IniEntryIndex m_sectionEnds;
    IniEntryIndex m_pairs;
    std::vector<std::list<IniEntry>::iterator> m_unindexed;
};

#endif
