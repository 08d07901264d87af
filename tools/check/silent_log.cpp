// The check's own log client, linked instead of the log library: the loader it runs must
// leave no record in the appliance's log, and an uninitialised appliance library is not
// something to call into.
#include "log/log_client.h"

CLogClient g_logKalvet;
int g_debug = 0; // no debug records either

bool CLogClient::Init(int, const std::string&)
{
    return true;
}

int CLogClient::Report(LogType, const char*, ...)
{
    return 0;
}

int CLogClient::RealtimeReport(const char*, ...)
{
    return 0;
}

std::string CLogClient::ResIDtoStr(int)
{
    return std::string();
}
