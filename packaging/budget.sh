# The package's service binary, stripped, may take this many bytes on amd64: the share of an
# appliance's flash it is given. Sourced by bench/run and the package test, which check it.
# shellcheck shell=bash disable=SC2034 # the variables are for the scripts that source it
service_budget_bytes=30720
