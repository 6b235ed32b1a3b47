/*
 * Counts the CPUs in the affinity mask, falls back to the number of online processors when that
 * gives nothing, and then lowers the count to the cgroup's quota.
 */
#include "common/cpu.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace sotto {

namespace {

// The CPU time this process's cgroup may use, in whole cores (rounded up), or 0
// without a limit.
int cgroup_cores() {
    double quota = -1;
    double period = 0;
    if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
        std::string max;
        v2 >> max >> period;
        // An unlimited group holds the word "max" here, which leaves the quota at -1 and so
        // reports no limit.
        if (v2 && max != "max") quota = std::stod(max);
    } else {
        std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
        std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        q >> quota;
        p >> period;
        if (!q || !p) quota = -1;
    }
    if (quota <= 0 || period <= 0) return 0;
    // A quota of 150000 per period of 100000 is 1.5 cores and gives 2.
    return std::max(1, static_cast<int>(std::ceil(quota / period)));
}

}  // namespace

int usable_cpu_cores() {
    int cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    if (const int quota = cgroup_cores(); quota > 0) cores = std::min(cores, quota);
    return std::max(1, cores);
}

}  // namespace sotto
