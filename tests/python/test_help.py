"""What help() and __doc__ show: Python signature lines only, no C++ types,
and no docstrings of the module's own."""
import pydoc
import re

import pytest

import rt_service

CLASSES = (rt_service.RTSMonitoring, rt_service.RTSMonitoringList, rt_service.RT_Service)

# One line per overload, as Boost.Python writes it: "name( (type)arg1, ...) -> type".
SIGNATURE_LINE = re.compile(r"\w+\( \(\w+\)arg1(, \(\w+\)arg\d+)*\) -> \w+")

# What the C++ signature lines would bring into the text.
CPP_TEXT = ("C++ signature", "std::", "boost::", "{lvalue}", "_object*", "RTService",
            "RTSMonScript", "basic_string", "unsigned long")


def registered_functions():
    """Every Boost.Python function the module put on itself or its classes."""
    boost_function = type(rt_service.add2Script)
    yield "add2Script", rt_service.add2Script
    for cls in CLASSES:
        for name, value in vars(cls).items():
            if isinstance(value, boost_function) and name != "__reduce__":
                yield f"{cls.__name__}.{name}", value


def test_docstrings_are_signature_lines_only():
    functions = dict(registered_functions())
    assert "RT_Service.createMonitoring" in functions and "RTSMonitoringList.append" in functions
    for name, function in functions.items():
        lines = [line for line in function.__doc__.splitlines() if line.strip()]
        assert lines, name
        for line in lines:
            assert SIGNATURE_LINE.fullmatch(line), f"{name}: {line!r}"


def test_help_shows_no_cpp_types():
    text = pydoc.render_doc(rt_service, renderer=pydoc.plaintext)
    assert [marker for marker in CPP_TEXT if marker in text] == []


@pytest.mark.parametrize("function, line", [
    (rt_service.RT_Service.createMonitoring,
     "createMonitoring( (RT_Service)arg1, (str)arg2, (int)arg3, (int)arg4, (int)arg5, "
     "(str)arg6, (object)arg7) -> bool"),
    (rt_service.RT_Service.getMonitoringStatus, "getMonitoringStatus( (RT_Service)arg1, (str)arg2) -> str"),
    (rt_service.RT_Service.getAllMonitoringStat, "getAllMonitoringStat( (RT_Service)arg1) -> list"),
    (rt_service.RT_Service.setMonitoringStatus,
     "setMonitoringStatus( (RT_Service)arg1, (str)arg2, (str)arg3) -> bool"),
    (rt_service.RTSMonitoringList.__len__, "__len__( (RTSMonitoringList)arg1) -> int"),
    (rt_service.add2Script, "add2Script( (RTSMonitoring)arg1) -> bool"),
])
def test_signature_names_the_python_types(function, line):
    assert line in function.__doc__.splitlines()


def test_classes_and_properties_have_no_docstrings():
    assert [cls.__doc__ for cls in CLASSES] == [None, None, None]
    properties = vars(rt_service.RTSMonitoring)
    assert [properties[name].__doc__ for name in ("id", "samplerate", "samplePeriod", "downtime")] \
        == [None] * 4
