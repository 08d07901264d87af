// What the service's own loader makes of the gateway file and the lease files, line by
// line, with the texts it read them from.
#ifndef LINEDETECT_CHECK_LINE_SURVEY_H
#define LINEDETECT_CHECK_LINE_SURVEY_H

#include "config/wan_config.h"
#include "core/line_tables.h"

#include <string>
#include <vector>

enum class LineKind { Ppp, Static, Dhcp };
enum class AddressSource { None, GatewayFile, LeaseFile };

// One of "IP", "DNS1", "DNS2": the value the loader set and the text it read it from.
struct AddressField {
    const char* key;
    uint32_t value;
    std::string text; // as read, without a lease line's line break
    std::string raw;  // exactly what the loader converted (a lease line keeps its break)
};

struct LineSurvey {
    int line;
    std::string section;
    std::string wan;    // the whole "Wan" value (the service keeps 15 characters)
    std::string enable; // the "Enable" text
    std::string autoIp; // the "AutoIP" text
    LineConfig config;  // the record as the loader filled it
    LineKind kind;      // Dhcp: "AutoIP" is "1"
    AddressSource source;
    std::string leasePath;
    std::string leaseUnused; // why a DHCP line's lease file was not used; "" when it was
    bool leaseMissing;       // ... because there is none
    bool leaseTooLong;       // ... because a line is longer than the loader reads
    AddressField fields[3];  // IP, DNS1, DNS2
};

struct Survey {
    bool ok;           // false: the gateway file could not be read
    std::string error; // why
    std::vector<LineSurvey> lines;
};

Survey surveyLines(const WanPaths& paths);

bool isEnabled(const LineSurvey& line);
// As the validation pass decides: enabled, not PPP, an address and a DNS server.
bool isProbed(const LineSurvey& line);

#endif
