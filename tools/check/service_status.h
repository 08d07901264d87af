// The running service's own account of its lines: its status file read, checked and judged,
// for --status and beside the live probe's results.
#ifndef LINEDETECT_CHECK_SERVICE_STATUS_H
#define LINEDETECT_CHECK_SERVICE_STATUS_H

#include "json_reader.h"

#include <cstdint>
#include <string>
#include <vector>

const long STATUS_SIZE_MAX = 1 << 20; // a document of four lines is a few kilobytes
// A file older than this is a stopped or hung service: two evaluation windows at their
// longest, every tick's wait and the bursts' pauses of four one-server lines on top.
extern const int64_t STATUS_STALE_MS;

// Exit statuses of --status.
const int STATUS_GOOD = 0;       // every probed line is good
const int STATUS_NOT_GOOD = 1;   // a line in trouble or not judged, or the service idles
const int STATUS_NO_SERVICE = 2; // no status, a malformed one, no process, or a stale one

struct ServerWindow {
    std::string server;
    double queries = 0, replies = 0;
    bool hasRtt = false;
    double rttMin = 0, rttMean = 0, rttMax = 0; // the round trip's lower bound
    bool hasUpper = false;                       // a service before the bounds has none
    double rttUpperMean = 0, rttUpperMax = 0;
};

struct StatusChange {
    std::string verdict, atWall;
    double atMs = 0;
};

struct LineStatus {
    int line = 0;
    std::string section, interface, address; // address "" when none
    std::vector<std::string> servers;
    std::string notProbed, problem; // "" when none
    std::string verdict;            // "good", "trouble" or "not judged"
    double sinceMs = 0;
    std::string sinceWall;
    std::string socketState, socketReason, socketError;
    double port = 0;
    double queries = 0, replies = 0, strays = 0, dropped = 0; // of the last window
    double closedMs = 0;
    std::string closedWall;
    std::vector<ServerWindow> perServer;
    double lastAtMs = 0, lastRttMs = 0, lastRttUpperMs = 0, lastRcode = 0;
    std::string lastWall, lastServer, lastRcodeName;
    std::vector<StatusChange> changes;
    bool probed = false;
    bool hasSince = false;
    bool hasWindow = false;
    bool hasLastReply = false;
    bool lastTc = false;
    bool lastMeasured = false, lastHasUpper = false;
};

struct ServiceStatus {
    std::string path;
    int status = STATUS_NO_SERVICE;
    std::string error; // why the status is STATUS_NO_SERVICE
    bool read = false; // a document of the known schema was read (the error may still be set)
    JsonValue document;
    double pid = 0, writtenMs = 0, startedMs = 0, ageMs = 0;
    std::string writtenWall, startedWall, mode, idleReason;
    std::vector<LineStatus> lines;
};

// Reads and judges the file at path; nowMs is the monotonic clock's reading to judge by.
ServiceStatus readServiceStatus(const std::string& path, int64_t nowMs);
// Whether the status tells of a service that runs now (read, its process alive, fresh).
bool serviceRuns(const ServiceStatus& s);

#endif
