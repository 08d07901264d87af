#include "gateway_structure.h"

#include "config/ini_file.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <map>
#include <vector>

namespace {

// What the loader reads in a WAN section; every other key belongs to the appliance.
const char* const WAN_KEYS[] = {"Wan", "Enable", "AutoIP", "IP", "DNS1", "DNS2"};

struct Written {
    int line;          // of the file
    std::string value; // cppcheck-suppress unusedStructMember ; read through a pointer
};

// One section name as written: where its headers are, and its items in order.
struct SectionText {
    std::vector<int> headers;
    std::vector<std::pair<std::string, Written>> items;
};

// A line meant as a section header that the service does not read as one.
struct BadHeader {
    int line;
    std::string text;   // as the reader saw it, trimmed
    std::string why;    // what is wrong with it
    std::string inside; // the section its items then stay in; "" for the file's head
};

struct FileText {
    std::map<std::string, SectionText> sections;
    std::string current; // the section items go to; "" before the first header
    std::vector<BadHeader> badHeaders;
    std::vector<int> tooLong; // lines over what the reader takes
};

const char* const BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Why a line that is no header to the service was meant as one; "" when it was not.
std::string headerFault(const std::string& text)
{
    std::string rest = text;
    bool marked = rest.compare(0, 3, BYTE_ORDER_MARK) == 0;
    if (marked)
        rest.erase(0, 3);
    size_t open = rest.find_first_not_of(" \t");
    if (open == std::string::npos || rest[open] != '[')
        return "";
    if (marked)
        return "it starts with a byte-order mark, which the service takes as text: save the file "
               "without it";
    size_t close = rest.find(']');
    if (close == std::string::npos)
        return "it has no closing ']'";
    return "text follows its ']' ('" + rest.substr(close + 1) +
           "'), and a header must end there: a comment takes a line of its own";
}

void collect(const IniLine& line, void* context)
{
    FileText& text = *static_cast<FileText*>(context);
    if (line.kind == IniLineKind::TooLong) {
        text.tooLong.push_back(line.number);
        return;
    }
    if (line.kind == IniLineKind::Ignored || line.kind == IniLineKind::Item) {
        std::string whole =
            line.kind == IniLineKind::Item ? line.name + " = " + line.value : line.name;
        std::string why = headerFault(whole);
        if (!why.empty())
            text.badHeaders.push_back({line.number, whole, why, text.current});
    }
    if (line.kind == IniLineKind::Header) {
        text.current = line.name;
        text.sections[line.name].headers.push_back(line.number);
    } else if (line.kind == IniLineKind::Item && !text.current.empty()) {
        text.sections[text.current].items.push_back({line.name, {line.number, line.value}});
    }
}

bool isWanKey(const std::string& key)
{
    return std::any_of(std::begin(WAN_KEYS), std::end(WAN_KEYS),
                       [&](const char* k) { return key == k; });
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Edits from a to b: insertions, deletions, substitutions and swaps of neighbours.
size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// DNS3 beside DNS1 is another key, not a typo: only the digit differs.
bool onlyDigitDiffers(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !(isdigit(static_cast<unsigned char>(a[i])) &&
                              isdigit(static_cast<unsigned char>(b[i]))))
            return false;
    return true;
}

// The loader's section names without their number: "WAN_INTERFACE_".
std::string wanPrefix(const std::vector<LineSurvey>& lines)
{
    const std::string& first = lines.at(0).section;
    return first.substr(0, first.find_last_not_of("0123456789") + 1);
}

// A name as it may have been meant: any case, a space or '-' for '_'.
std::string folded(const std::string& name)
{
    std::string text = lower(name);
    for (char& c : text)
        if (c == ' ' || c == '-')
            c = '_';
    return text;
}

// The prefix and more, in any case and with spaces or '-' for '_'.
bool isWanSectionName(const std::string& name, const std::string& prefix)
{
    return name.size() > prefix.size() && folded(name.substr(0, prefix.size())) == folded(prefix);
}

// What sets a misspelt WAN section name apart from the one the service reads.
std::string misspelling(const std::string& name, const std::string& meant)
{
    if (name.find_first_of(" -") != std::string::npos)
        return "a space or '-' where the name has '_'";
    if (lower(name) == lower(meant))
        return "another case: names are case-sensitive";
    return "another spelling of the number";
}

// The n of a WAN section's name, or 0 when what follows the prefix is no number.
long wanSectionNumber(const std::string& name, const std::string& prefix)
{
    std::string digits = name.substr(prefix.size());
    bool number = digits.size() <= 6 && std::all_of(digits.begin(), digits.end(), [](char c) {
                      return isdigit(static_cast<unsigned char>(c)) != 0;
                  });
    return number ? strtol(digits.c_str(), nullptr, 10) : 0;
}

std::string lineList(const std::vector<int>& lines)
{
    std::string text;
    for (int l : lines)
        text += (text.empty() ? "" : ", ") + std::to_string(l);
    return (lines.size() == 1 ? "line " : "lines ") + text;
}

std::string bracketed(const std::string& name)
{
    return "[" + name + "]";
}

// A WAN section of a line: written once, each key once, no key mistyped.
// Whether the loader reads key for this line: a PPP line reads Wan and Enable alone, a line
// that takes its lease file not its IP, DNS1 and DNS2.
bool readsKey(const LineSurvey& survey, const std::string& key)
{
    if (key == "Wan" || key == "Enable")
        return true;
    if (survey.kind == LineKind::Ppp)
        return false;
    return key == "AutoIP" || survey.source != AddressSource::LeaseFile;
}

void checkRepeatedKey(const LineSurvey& survey, const std::string& key,
                      const std::vector<const Written*>& writings, Findings& out)
{
    std::vector<int> lines;
    lines.reserve(writings.size());
    for (const Written* w : writings)
        lines.push_back(w->line);
    std::string given =
        key + " is given " + std::to_string(writings.size()) + " times (" + lineList(lines) + "): ";
    std::string last = "'" + writings.back()->value + "'";
    if (readsKey(survey, key))
        add(out, Severity::Act, "key-repeated", survey.line, key,
            given + "the service takes the last, " + last + "; keep the one meant");
    else if (survey.kind == LineKind::Ppp)
        add(out, Severity::Info, "key-repeated", survey.line, key,
            given + "the service does not read " + key + " for a PPP line; keep the one meant");
    else
        add(out, Severity::Info, "key-repeated", survey.line, key,
            given + "the service does not read it while the line takes lease file " +
                survey.leasePath + "; should that file be unusable it takes the last, " + last +
                "; keep the one meant");
}

void checkWanSection(const LineSurvey& survey, const std::string& name, const SectionText& section,
                     Findings& out)
{
    if (section.headers.size() > 1)
        add(out, Severity::Act, "section-repeated", survey.line, "",
            bracketed(name) + " is written " + std::to_string(section.headers.size()) + " times (" +
                lineList(section.headers) +
                "): the service reads them as one section, a key given twice taking its later "
                "value; write the section once");
    std::map<std::string, std::vector<const Written*>> byKey;
    for (const auto& [key, written] : section.items)
        byKey[key].push_back(&written);
    // In the file's order, each key at its first writing.
    for (const auto& [key, first] : section.items) {
        const std::vector<const Written*>& writings = byKey[key];
        if (writings[0] != &first)
            continue;
        if (writings.size() > 1 && isWanKey(key))
            checkRepeatedKey(survey, key, writings, out);
        const char* meant = nearMissOf(key);
        if (meant && byKey.count(meant) == 0)
            add(out, Severity::Act, "key-name", survey.line, key,
                "the service does not read '" + key + "' (" + lineList({first.line}) +
                    "); it reads " + meant + ", which this section does not set: write " + meant);
    }
}

} // namespace

const char* nearMissOf(const std::string& written)
{
    if (isWanKey(written))
        return nullptr;
    std::string folded = lower(written);
    for (const char* key : WAN_KEYS) {
        std::string k = lower(key);
        // A letter off in a short key, two in a longer one.
        size_t allowed = k.size() <= 4 ? 1 : 2;
        if (folded == k || (editDistance(folded, k) <= allowed && !onlyDigitDiffers(folded, k)))
            return key;
    }
    return nullptr;
}

namespace {
void checkLineForms(const FileText& text, Findings& out)
{
    for (const BadHeader& bad : text.badHeaders)
        add(out, Severity::Act, "section-header", -1, "",
            "'" + bad.text + "' (" + lineList({bad.line}) + " of the gateway file) is no section " +
                "header to the service: " + bad.why + "; until the " +
                "next header its items stay in " +
                (bad.inside.empty() ? std::string("the file's head, which no line reads")
                                    : bracketed(bad.inside)));
    for (int number : text.tooLong)
        add(out, Severity::Act, "line-too-long", -1, "",
            lineList({number}) + " of the gateway file is longer than " +
                std::to_string(TEXT_LINE_MAX) +
                " characters: the service reads none of it; shorten it");
}
} // namespace

void checkGatewayStructure(const std::string& path, const std::vector<LineSurvey>& lines,
                           Findings& out)
{
    FileText text;
    if (lines.empty() || !readIniLines(path, collect, &text))
        return; // the survey has said that it cannot be read
    checkLineForms(text, out);
    std::string prefix = wanPrefix(lines);
    for (const auto& [name, section] : text.sections) {
        if (!isWanSectionName(name, prefix))
            continue;
        long n = wanSectionNumber(name, prefix);
        bool read = n >= 1 && n <= long(lines.size());
        std::string meant = read ? lines[size_t(n - 1)].section : "";
        if (read && name == meant)
            checkWanSection(lines[size_t(n - 1)], name, section, out);
        else if (read)
            add(out, Severity::Act, "section-name", -1, bracketed(name),
                "the service does not read " + bracketed(name) + " (" + lineList(section.headers) +
                    ", " + misspelling(name, meant) + "): it reads " + bracketed(meant) +
                    ", spelt exactly so; rename the section");
        else
            add(out, Severity::Act, "section-number", -1, bracketed(name),
                bracketed(name) + " (" + lineList(section.headers) +
                    ") is never read: the service reads " + bracketed(lines.front().section) +
                    " to " + bracketed(lines.back().section) + " only; number the line 1 to " +
                    std::to_string(lines.size()));
    }
}
