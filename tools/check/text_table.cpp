#include "text_table.h"

#include <algorithm>

// Texts from the files go to a terminal: control characters are shown, not sent.
std::string printable(const std::string& text)
{
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
            continue;
        }
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(u));
        out += escaped;
    }
    return out;
}

void printTable(std::vector<Row> rows, FILE* out)
{
    for (Row& row : rows)
        for (std::string& cell : row)
            cell = printable(cell);
    std::vector<size_t> width(rows[0].size(), 0);
    for (const Row& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    for (const Row& row : rows) {
        std::string text;
        for (size_t c = 0; c < row.size(); ++c)
            text += c + 1 < row.size() ? row[c] + std::string(width[c] - row[c].size() + 2, ' ')
                                       : row[c];
        fprintf(out, "%s\n", text.c_str());
    }
}

