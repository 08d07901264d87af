// Text for a person's terminal: cells from files shown safely, rows in aligned columns.
#ifndef LINEDETECT_CHECK_TEXT_TABLE_H
#define LINEDETECT_CHECK_TEXT_TABLE_H

#include <cstdio>
#include <string>
#include <vector>

using Row = std::vector<std::string>;

// Control characters shown as \xNN, not sent.
std::string printable(const std::string& text);
// The rows in columns two spaces apart, each as wide as its widest cell; the first row is
// the heading.
void printTable(std::vector<Row> rows, FILE* out);

#endif
