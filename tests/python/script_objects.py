"""Objects for the tests of the monitoring-script classes: Python subclasses
of RTSMonitoring, native lists of new objects, and values no list element
can be. Python cannot make an RTSMonitoring; the test-support module
rts_monitoring_support makes the native objects (kept for the whole
process) and gives Python subclass instances their native part."""
import rts_monitoring_support as native
from rt_service import RTSMonitoring, RTSMonitoringList


class WithoutNativePart(RTSMonitoring):
    """Never calls RTSMonitoring's __init__, so it has no native part."""

    def __init__(self):
        pass


class PythonScript(RTSMonitoring):
    """A Python subclass with a native part of its own and its own step,
    which answers `answer` (or raises it, an exception)."""

    def __init__(self, answer=True):
        native.attach_script_part(self)
        self.answer = answer
        self.calls = 0

    def add2Script(self):
        self.calls += 1
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def native_list(count):
    """A list of `count` new native RTSMonitoring objects."""
    elements = RTSMonitoringList()
    for _ in range(count):
        native.append_new(elements)
    return elements


# Refused wherever a list takes an element, by name.
BAD_VALUES = {"int": 5, "str": "monitoring", "float": 1.5,
              "no native part": WithoutNativePart(), "list": [None]}
