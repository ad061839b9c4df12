// Memory figures for the I/O plan, the progress line and the information
// block: the machine's RAM, a control group's limit on it (memory_limit.cpp)
// and the process's resident size.
#ifndef KYVANE_HOST_MEMORY_FIGURES_H
#define KYVANE_HOST_MEMORY_FIGURES_H

#include <cstdint>

// The count in GB, MB, KB or bytes; the unit goes NUL-terminated into unit
// (room for at least 6 characters).
double format_byte_size(uint64_t bytes, char *unit);
// Total physical memory in bytes; 0 when the platform cannot tell.
uint64_t sysinfo_total_ram();
// The lowest memory limit of this process's control group and the groups
// above it (cgroup v2 memory.max, v1 memory.limit_in_bytes), read from
// /proc/self and the cgroup mounts under root ("" for this system; tests
// give a fixture tree). 0 when no limit is set or none can be read.
uint64_t sysinfo_memory_limit_under(const char *root);
// The RAM a run may count on: the total RAM, or the control group's limit
// where that is lower, found once per process. 0 when neither is known.
uint64_t sysinfo_usable_ram();
// Resident size of this process in bytes; 0 when it cannot be read.
uint64_t sysinfo_resident_bytes();
// 1 when part is at least 90 % of total.
int reaches_ninety_percent(uint64_t total, uint64_t part);

#endif
