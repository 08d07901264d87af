// The appliance log library's interface, as this service uses it.
// The library (liblogc.so) defines g_logKalvet and g_debug; the service only
// declares them, so the appliance's own library drops in without a rebuild.
#ifndef LINEDETECT_LOG_CLIENT_H
#define LINEDETECT_LOG_CLIENT_H

#include <string>

enum LogType {
    LOGTYPE_INFO = 0,    // start message, verdict good
    LOGTYPE_WARNING = 1, // a probed line lacks one DNS server
    LOGTYPE_ERROR = 2,   // verdict trouble, unusable configuration or line
    LOGTYPE_TRACE = 3,   // every other literal message
};

class CLogClient {
public:
    bool Init(int, const std::string&);
    // Attributes only let the compiler check literal formats; the symbols stay
    // the library's.
    int Report(LogType, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int RealtimeReport(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string ResIDtoStr(int id);
};

extern CLogClient g_logKalvet;
extern int g_debug;

// Message resource ids held in the library's resource file.
enum {
    RES_LINE_GOOD = 200,         // %d line index
    RES_LINE_TROUBLE = 201,      // %d line index
    RES_BIND_FAILED = 202,       // %s error text
    RES_NONBLOCK_FAILED = 203,   // no argument
    RES_CONFIG_UNREADABLE = 204, // %s error text
    RES_NO_ADDRESS = 205,        // %d line index
    RES_NO_DNS = 206,            // %d line index
    RES_NO_DNS1 = 207,           // %d line index
    RES_NO_DNS2 = 208,           // %d line index
};

#endif
