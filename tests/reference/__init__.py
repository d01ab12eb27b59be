# Pure-Python models of the six native modules: the oracle for the differential
# tests and the baseline for the benchmarks. Each model imports the same host
# names as its native peer and is written as plain Python that does the same
# reads and calls in the same order.
