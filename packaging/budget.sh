# The package's service binary, stripped, may take this many bytes on amd64: the share of an
# appliance's flash it is given. Sourced by bench/run and the package test, which check it.
# 40 kB since the service keeps a status of its lines (the status file, the init system's
# notify protocol, one instance at a time, the resource texts checked, the kernel's receive
# stamps): about 8 kB of code that the 30 kB of before did not hold. The file grows in
# page steps; the package test also fails a budget twice the binary or more, so that the
# figure stays a bound.
# shellcheck shell=bash disable=SC2034 # the variables are for the scripts that source it
service_budget_bytes=40960
