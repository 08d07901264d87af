// A finding: one thing the check has to say, naming the line and the key it is about and
// what to do.
#ifndef LINEDETECT_CHECK_FINDING_H
#define LINEDETECT_CHECK_FINDING_H

#include <string>
#include <vector>

enum class Severity { Act, Info };

struct Finding {
    Severity severity;
    std::string code; // stable name for scripts: "address-form", "route-egress"...
    int line;         // line index, -1 when it is about no line
    std::string key;  // "IP", "DNS1", "[Resource] 201"...; "" for none
    std::string text; // what is wrong and what to do
};

using Findings = std::vector<Finding>;

inline void add(Findings& to, Severity severity, const char* code, int line, const std::string& key,
                const std::string& text)
{
    to.push_back({severity, code, line, key, text});
}

#endif
