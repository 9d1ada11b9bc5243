"""Type-checked only (never run): what the stubs accept and what they refuse.

Each refused use carries a `type: ignore` with its error code; mypy runs with
--warn-unused-ignores, so a stub that wrongly accepted it would fail here.
"""

from typing import Any

from typing_extensions import assert_type

import rt_service
from rt_service import MonitoringFrame, RTSMonitoring, RTSMonitoringList, RT_Service


def on_frame(frame: MonitoringFrame) -> None:
    assert_type(frame["id"], str)
    assert_type(frame["samplerate"], int)
    assert_type(frame["items"], list[str])


service = RT_Service()
assert_type(service.createMonitoring("m1", 1, 2, 3, "Start", on_frame), bool)
service.createMonitoring("m2", 1, 2, 3, "Start", lambda frame: print(frame["items"]))
assert_type(service.getMonitoringStatus("m1"), str)
assert_type(service.getAllMonitoringStat(), list[Any])
assert_type(service.setMonitoringStatus("m1", "Stop"), bool)

service.getMonitoringStatus(id="m1")  # type: ignore[call-arg]
service.createMonitoring("m1", "1", 2, 3, "Start", on_frame)  # type: ignore[arg-type]
service.createMonitoring("m1", 1, 2, 3, "Start")  # type: ignore[call-arg]
service.createMonitoring("m1", 1, 2, 3, "Start", 42)  # type: ignore[arg-type]
RT_Service(1)  # type: ignore[call-arg]

scripts = RTSMonitoringList()
scripts.append(None)
assert_type(len(scripts), int)
assert_type(scripts[0], RTSMonitoring | None)
assert_type(scripts[0:2], RTSMonitoringList)
assert_type(None in scripts, bool)
scripts.append(5)  # type: ignore[arg-type]

script = scripts[0]
if script is not None:
    assert_type(script.id, str)
    script.samplerate = 7
    script.samplePeriod = 8
    script.downtime = 9
    assert_type(script.add2Script(), bool)
    assert_type(rt_service.add2Script(script), bool)
    script.id = 5  # type: ignore[assignment]
    script.sampleperiod  # type: ignore[attr-defined]
rt_service.add2Script(None)  # type: ignore[arg-type]
