#include "config/ini_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {
const char* const HEADER_SECTION = "__g_header__";
const char* const NOTE_KEY = "__m_note";
const char* const KEY_JOINER = "@^@";
const char* const BLANKS = " \t\r\n";
const size_t INDEX_FIRST_SIZE = 64; // a power of two, as every later size

// FNV-1a: enough to spread section names and keys, and no library call.
size_t textHash(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char c : text)
        hash = (hash ^ c) * 0x100000001b3;
    return size_t(hash);
}

size_t pairHash(const std::string& section, const std::string& key)
{
    size_t first = textHash(section);
    return first ^ (textHash(key) + 0x9e3779b97f4a7c15 + (first << 6) + (first >> 2));
}

// The slot of the entry of section and key (key null: of section alone), or
// the unused slot where it would go.
size_t findSlot(const IniEntryIndex& index, size_t hash, const std::string& section,
                const std::string* key)
{
    size_t mask = index.slots.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const IniIndexSlot& slot = index.slots[at];
        if (!slot.used || (slot.hash == hash && slot.entry->section == section &&
                           (!key || slot.entry->key == *key)))
            return at;
    }
}

void placeSlot(IniEntryIndex& index, const IniIndexSlot& slot)
{
    size_t mask = index.slots.size() - 1;
    size_t at = slot.hash & mask;
    while (index.slots[at].used)
        at = (at + 1) & mask;
    index.slots[at] = slot;
}

// Adds an entry the index does not hold yet; the table doubles first when it
// would be more than half full.
void addToIndex(IniEntryIndex& index, size_t hash, std::list<IniEntry>::iterator entry)
{
    if (2 * (index.used + 1) > index.slots.size()) {
        std::vector<IniIndexSlot> old(index.slots.empty() ? INDEX_FIRST_SIZE
                                                          : 2 * index.slots.size());
        old.swap(index.slots);
        for (const IniIndexSlot& slot : old)
            if (slot.used)
                placeSlot(index, slot);
    }
    placeSlot(index, IniIndexSlot{hash, entry, true});
    ++index.used;
}

// A line's text is read in place, as [begin, end): the line's own string is made once, of
// what it holds.
bool isNote(const char* text, size_t n)
{
    return n == 0 || text[0] == ';' || text[0] == '#' || (n >= 2 && text[0] == '/' && text[1] == '/');
}

bool isBlank(char c)
{
    return c != '\0' && strchr(BLANKS, c) != nullptr;
}

// The same as trimString, on [begin, end).
void trim(const char*& begin, const char*& end)
{
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
}

void assignTrimmed(std::string& to, const char* begin, const char* end)
{
    trim(begin, end);
    to.assign(begin, size_t(end - begin));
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
    std::string joined = section;
    joined.append(KEY_JOINER).append(key);
    return joined;
}

std::string CIniFile::intToString(int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return text;
}

namespace {
// fgets writes its NUL after the last byte it read: a NUL in the buffer's last byte means the
// buffer was filled, and then the line goes on unless that fill ends with its line break.
bool filled(const char* buffer, size_t size)
{
    return buffer[size - 1] == '\0' && buffer[size - 2] != '\n';
}

bool endsLine(const char* text)
{
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == '\n';
}
} // namespace

bool readTextLine(FILE* file, TextLine& line)
{
    line.text[sizeof line.text - 1] = 'x';
    line.tooLong = false;
    if (!fgets(line.text, sizeof line.text, file))
        return false;
    if (!filled(line.text, sizeof line.text)) {
        line.ended = line.text[sizeof line.text - 1] == '\0' || endsLine(line.text);
        return true;
    }
    line.tooLong = true;
    char rest[256];
    line.ended = false;
    for (;;) {
        rest[sizeof rest - 1] = 'x';
        if (!fgets(rest, sizeof rest, file))
            return true;
        if (!filled(rest, sizeof rest)) {
            line.ended = rest[sizeof rest - 1] == '\0' || endsLine(rest);
            return true;
        }
    }
}

bool readIniLines(const std::string& path, void (*use)(const IniLine& line, void* context),
                  void* context)
{
    FILE* file = fopen(path.c_str(), "re"); // close-on-exec
    if (!file)
        return false; // errno is still the open's, for the caller's message
    flockfile(file);
    IniLine line = {IniLineKind::Ignored, 1, "", ""};
    TextLine read;
    while (readTextLine(file, read)) {
        const char* text = read.text;
        const char* end = text + strlen(text); // up to the first NUL byte
        trim(text, end);
        size_t n = size_t(end - text);
        const char* equals = n > 2 ? static_cast<const char*>(memchr(text, '=', n)) : nullptr;
        line.value.clear();
        if (read.tooLong) {
            line.kind = IniLineKind::TooLong;
            line.name.assign(text, n);
        } else if (isNote(text, n)) {
            line.kind = IniLineKind::Note;
            line.name.assign(text, n);
        } else if (n > 2 && text[0] == '[' && end[-1] == ']') {
            line.kind = IniLineKind::Header;
            assignTrimmed(line.name, text + 1, end - 1);
        } else if (equals) {
            line.kind = IniLineKind::Item;
            assignTrimmed(line.name, text, equals);
            assignTrimmed(line.value, equals + 1, end);
        } else {
            line.kind = IniLineKind::Ignored; // too short to be a header or an item, or neither
            line.name.assign(text, n);
        }
        use(line, context);
        line.number += read.ended;
    }
    bool failed = ferror(file) != 0;
    funlockfile(file);
    fclose(file);
    return !failed;
}

namespace {
// Load's place in the document: the section items go to, and its count of notes.
struct LoadPlace {
    CIniFile* ini;
    std::string section;
    int note;
};

void storeLine(const IniLine& line, void* context)
{
    LoadPlace& place = *static_cast<LoadPlace*>(context);
    switch (line.kind) {
    case IniLineKind::Note: {
        char key[32]; // the note's key, "__m_note" and its number
        snprintf(key, sizeof key, "%s%d", NOTE_KEY, place.note++);
        place.ini->SetValue(place.section, key, line.name);
        break;
    }
    case IniLineKind::Header:
        place.section = line.name;
        place.note = 0;
        break;
    case IniLineKind::Item:
        place.ini->SetValue(place.section, line.name, line.value);
        break;
    case IniLineKind::Ignored:
    case IniLineKind::TooLong:
        break;
    }
}
} // namespace

bool CIniFile::Load(const std::string& path)
{
    LoadPlace place = {this, HEADER_SECTION, 0};
    return readIniLines(path, storeLine, &place);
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
    size_t known = m_values.size();
    m_values[makeIniKey(section, key)] = value;
    if (m_values.size() == known) {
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
    for (auto entry : m_unindexed)
        addToIndex(m_pairs, pairHash(entry->section, entry->key), entry);
    m_unindexed.clear();
    if (m_pairs.slots.empty())
        return nullptr;
    const IniIndexSlot& slot =
        m_pairs.slots[findSlot(m_pairs, pairHash(section, key), section, &key)];
    return slot.used ? &*slot.entry : nullptr;
}

// A new section starts at the end; a known one grows after its last entry.
void CIniFile::insertEntry(const std::string& section, const std::string& key,
                           const std::string& value)
{
    size_t hash = textHash(section);
    IniIndexSlot* end = nullptr;
    if (!m_sectionEnds.slots.empty()) {
        end = &m_sectionEnds.slots[findSlot(m_sectionEnds, hash, section, nullptr)];
        if (!end->used)
            end = nullptr;
    }
    auto entry = m_entries.insert(end ? std::next(end->entry) : m_entries.end(),
                                  IniEntry{section, key, value});
    if (end)
        end->entry = entry;
    else
        addToIndex(m_sectionEnds, hash, entry);
    m_unindexed.push_back(entry);
}

void CIniFile::Clear()
{
    m_sectionEnds = IniEntryIndex(); // the index refers into m_entries
    m_pairs = IniEntryIndex();
    m_unindexed.clear();
    m_values.clear();
    m_entries.clear();
}
