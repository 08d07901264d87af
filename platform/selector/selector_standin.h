// The files through which the selector driver's stand-in is driven and read,
// beside the device node of the driver's own interface.
#ifndef LINEDETECT_SELECTOR_STANDIN_H
#define LINEDETECT_SELECTOR_STANDIN_H

// One line per line-state request: "SECONDS.MICROSECONDS IFNAME STATE accepted|refused",
// STATE as the request carries it: 1 good, 0 trouble.
const char STANDIN_RECORD_PATH[] = "/dev/kalvet/KalvetTovrand.log";
// Read at every request: each line an interface name to refuse, or "*" for all.
const char STANDIN_REFUSE_PATH[] = "/dev/kalvet/KalvetTovrand.refuse";

#endif
