// Two of the CPUs this process may use, as taskset names them ("3,5"), for runs pinned
// to two cores.
#pragma once

#include <sched.h>

#include <string>
#include <vector>

namespace person_segmentation_test {

inline std::string twoCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
        }
    }
    if (cpus.empty())
        return "0";
    std::string list = std::to_string(cpus[0]);
    if (cpus.size() > 1)
        list.append(",").append(std::to_string(cpus[1]));
    return list;
}

}  // namespace person_segmentation_test
