"""Exits non-zero when a memcheck log shows a definite leak allocated by the
module (its shared object, its sources or Boost.Python called from them).
Leaks of the interpreter and of the dynamic loader are not the module's."""
import re
import sys

OURS = re.compile(r"rt_service|/src/(monitoringTask|utilities)/|RTSMonitoringTask|RTService|"
                  r"RTSMonitoring|PyLockGIL|PyRelinquishGIL|RTSCoproHelper")

log = open(sys.argv[1], encoding="utf-8", errors="replace").read()
records = re.split(r"^==\d+== \n", log, flags=re.M)
ours = [r for r in records if "definitely lost in loss record" in r and OURS.search(r)]
for record in ours:
    print(record)
print(f"{len(ours)} definite leak(s) from the module")
sys.exit(1 if ours else 0)
