// What only the stand-in tells, for the tests of how the service starts its log client.
#ifndef LINEDETECT_LOGC_STANDIN_H
#define LINEDETECT_LOGC_STANDIN_H

// The module number that the latest Init was given; -1 before the first.
int logcStandinModule();

#endif
