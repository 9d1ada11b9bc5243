"""Type-checked only (never run): what the stubs accept and what they refuse.

Each refused use carries a `type: ignore` with mypy's error code; mypy runs
with --warn-unused-ignores and pyright with reportUnnecessaryTypeIgnoreComment,
so a stub that wrongly accepted one would fail here.
"""

from typing import Any, Callable, Mapping

from typing_extensions import assert_type

import rt_service
from rt_service import MonitoringFrame, RTSMonitoring, RTSMonitoringList, RT_Service


def on_frame(frame: MonitoringFrame) -> None:
    assert_type(frame["id"], str)
    assert_type(frame["samplerate"], int)
    assert_type(frame["items"], list[str])


def on_dict(frame: dict[str, Any]) -> bool:
    return bool(frame["items"])


def on_mapping(frame: Mapping[str, object]) -> None: ...
def on_int(frame: int) -> None: ...
def on_two(frame: MonitoringFrame, extra: int) -> None: ...


class Owner:
    """The usual shape: the object that owns the service is its callback."""

    def __init__(self) -> None:
        self.service = RT_Service()
        self.service.createMonitoring("m", 1, 2, 3, "Start", self.publish)

    def publish(self, frame: MonitoringFrame) -> None: ...

    def __call__(self, frame: dict[str, Any]) -> None: ...


service = RT_Service()
assert_type(service.createMonitoring("m1", 1, 2, 3, "Start", on_frame), bool)
service.createMonitoring("m1", 1, 2, 3, "Start", on_dict)
service.createMonitoring("m1", 1, 2, 3, "Start", on_mapping)
service.createMonitoring("m1", 1, 2, 3, "Start", None)
service.createMonitoring("m1", 1, 2, 3, "Start", Owner())
service.createMonitoring("m1", 1, 2, 3, "Start", print)
service.createMonitoring("m1", 1, 2, 3, "Start", lambda frame: print(frame["items"]))
callback: Callable[[MonitoringFrame], None] | None = None
service.createMonitoring("m1", 1, 2, 3, "Start", callback)
assert_type(service.getMonitoringStatus("m1"), str)
assert_type(service.getAllMonitoringStat(), list[Any])
assert_type(service.setMonitoringStatus("m1", "Stop"), bool)

service.getMonitoringStatus(id="m1")  # type: ignore[call-arg]
service.createMonitoring("m1", "1", 2, 3, "Start", on_frame)  # type: ignore[arg-type]
service.createMonitoring("m1", 1, 2, 3, "Start")  # type: ignore[call-arg]
service.createMonitoring("m1", 1, 2, 3, "Start", 42)  # type: ignore[arg-type]
service.createMonitoring("m1", 1, 2, 3, "Start", on_int)  # type: ignore[arg-type]
service.createMonitoring("m1", 1, 2, 3, "Start", on_two)  # type: ignore[arg-type]
RT_Service(1)  # type: ignore[call-arg]

scripts = RTSMonitoringList()
scripts.append(None)
assert_type(len(scripts), int)
assert_type(scripts[0], RTSMonitoring | None)
assert_type(scripts[-1:], RTSMonitoringList)
assert_type(None in scripts, bool)
assert_type(5 in scripts, bool)
for element in scripts:
    assert_type(element, RTSMonitoring | None)
scripts[0] = None
del scripts[0]
del scripts[0:1]
scripts.append(5)  # type: ignore[arg-type]
scripts["0"]  # type: ignore[call-overload]
scripts[0] = 5  # type: ignore[call-overload]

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

    # A slice takes what has a length and elements by index; extend takes
    # any iterable.
    scripts[0:1] = [script, None]
    scripts[0:1] = (script,)
    scripts[0:1] = scripts[1:]
    scripts.extend(s for s in [script, None])
    scripts.extend({script})
    scripts[0:1] = (s for s in [script])  # type: ignore[call-overload]
    scripts[0:1] = iter([script])  # type: ignore[call-overload]
    scripts.extend(script)  # type: ignore[arg-type]
rt_service.add2Script(None)  # type: ignore[arg-type]
scripts[0:1] = [5]  # type: ignore[list-item]
scripts[0:1] = {None}  # type: ignore[call-overload]
scripts.extend(None)  # type: ignore[arg-type]
scripts.extend([5])  # type: ignore[list-item]
