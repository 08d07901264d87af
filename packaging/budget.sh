# The package's service binary, stripped, may take this many bytes on amd64: the share of an
# appliance's flash it is given. Sourced by bench/run and the package test, which check it.
service_budget_bytes=30720
