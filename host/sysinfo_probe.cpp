// The host probe's entry: sysfs first, /proc/cpuinfo when that gives
// nothing, each pinning a CPUID run to one CPU of every package.
#include <unistd.h>

#include "host/sysinfo.h"
#include "host/sysinfo_env.h"

sysinfo_env_t sysinfo_host_env()
{
    sysinfo_env_t env;
    env.cpu_dir = "/sys/devices/system/cpu";
    env.cpuinfo_path = "/proc/cpuinfo";
    env.l1d_cache_bytes = sysconf(_SC_LEVEL1_DCACHE_SIZE);
    env.allowed = nullptr;
    env.cpuid_run = sysinfo_pinned_cpuid_run;
    return env;
}

sysinfo_t *sysinfo_probe_env(const sysinfo_env_t *env)
{
    sysinfo_t *list = sysinfo_probe_sysfs_env(env);
    if (list != nullptr) return list;
    return sysinfo_probe_cpuinfo_env(env);
}

sysinfo_t *sysinfo_probe()
{
    const sysinfo_env_t env = sysinfo_host_env();
    return sysinfo_probe_env(&env);
}
