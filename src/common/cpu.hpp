#pragma once
// How many CPU cores this process may really use: the CPUs it may run on, and no
// more than its cgroup's CPU quota (containers limit CPU time with a quota while
// still showing every core of the host).

namespace sotto {

// At least 1.
int usable_cpu_cores();

}  // namespace sotto
