"""Registers monitorings on one RT_Service until createMonitoring answers
False, prints how many it took, then shows the process still works: the
status methods answer and it exits with status 0.

Every monitoring starts a worker thread with the default thread stack, whose
size follows the soft stack limit (ulimit -s); in a 32-bit process the
address space runs out first. Run it with the real pause (no stand-in
library), so that the workers sleep rather than spin:

    tests/armhf/measure-max-monitorings.sh        (emulated armhf)
    PYTHONPATH=<build>/python python3 tests/armhf/max_monitorings.py [LIMIT]
"""
import resource
import sys

import rt_service

limit = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
soft, _ = resource.getrlimit(resource.RLIMIT_STACK)
stack = "unlimited" if soft == resource.RLIM_INFINITY else f"{soft // 1024} KiB"

service = rt_service.RT_Service()
registered = 0
while registered < limit and service.createMonitoring(f"m{registered:05d}", 1, 2, 3, "", None):
    registered += 1

refused = registered < limit
print(f"stack limit {stack}: {registered} monitorings registered, "
      + ("then createMonitoring answered False" if refused else f"stopped at the cap of {limit}"),
      flush=True)

# The process goes on working after the refusal.
assert service.getMonitoringStatus("m00000") == "Start"
assert service.setMonitoringStatus("m00000", "Stop") is True
assert service.getAllMonitoringStat() == []
other = rt_service.RT_Service()
assert other.getMonitoringStatus("x") == "Start"
print("status methods still answer; exiting", flush=True)
sys.exit(0 if refused else 3)
