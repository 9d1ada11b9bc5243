"""RTSMonitoring, RTSMonitoringList and the module function add2Script.

The objects come from script_objects.py; the test-support module
rts_monitoring_support also calls their step from native code. How a list
keeps up with random operations, refused indices included, is
test_monitoring_list_stateful.py.
"""
import collections
import gc
import threading

import pytest

import rt_service
import rts_monitoring_support as native
from rt_service import RTSMonitoring, RTSMonitoringList
from script_objects import BAD_VALUES, PythonScript, WithoutNativePart, native_list

NUMERIC_PROPERTIES = ("samplerate", "samplePeriod", "downtime")


def addresses(elements):
    """The native objects a list refers to, by index; 0 for a null element."""
    return [native.address(elements[i]) for i in range(len(elements))]


class PythonScriptWithoutStep(RTSMonitoring):
    def __init__(self):
        native.attach_script_part(self)


def test_script_names_are_registered_in_order_before_rt_service():
    names = ["RTSMonitoring", "RTSMonitoringList", "add2Script", "RT_Service"]
    assert [name for name in vars(rt_service) if name in names] == names


@pytest.mark.parametrize("cls", [RTSMonitoring, type("Plain", (RTSMonitoring,), {})])
def test_monitoring_cannot_be_constructed_from_python(cls):
    with pytest.raises(RuntimeError):
        cls()


@pytest.mark.parametrize("use", [
    lambda obj: obj.id,
    lambda obj: setattr(obj, "samplerate", 1),
    lambda obj: obj.add2Script(),
    lambda obj: rt_service.add2Script(obj),
], ids=["read id", "write samplerate", "method add2Script", "function add2Script"])
def test_object_without_native_part_is_refused(use):
    with pytest.raises(TypeError):
        use(WithoutNativePart())


def test_new_monitoring_starts_empty_and_collects_items():
    monitoring = native_list(1)[0]
    assert (monitoring.id, monitoring.samplerate, monitoring.samplePeriod,
            monitoring.downtime) == ("", 0, 0, 0)
    assert native.items(monitoring) == []
    native.add(monitoring, "first")
    assert native.add_item(monitoring, "second") is True
    assert native.items(monitoring) == ["first", "second"]


def test_properties_write_through_to_the_native_object():
    elements = native_list(1)
    elements[0].id = "pressure"
    for offset, name in enumerate(NUMERIC_PROPERTIES):
        setattr(elements[0], name, 7 + offset)
    assert elements[0].id == "pressure"
    assert [getattr(elements[0], name) for name in NUMERIC_PROPERTIES] == [7, 8, 9]
    with pytest.raises(AttributeError):
        elements[0].sampleperiod


def test_each_read_is_a_new_object_for_the_same_native_object():
    elements = native_list(1)
    assert elements[0] is not elements[0]
    assert native.address(elements[0]) == native.address(elements[-1]) != 0


@pytest.mark.parametrize("name", NUMERIC_PROPERTIES)
def test_numeric_property_holds_32_bits_and_keeps_its_value_on_overflow(name):
    monitoring = native_list(1)[0]
    for bound in (2**31 - 1, -2**31):
        setattr(monitoring, name, bound)
        assert getattr(monitoring, name) == bound
    setattr(monitoring, name, 7)
    for outside in (2**31, -2**31 - 1):
        with pytest.raises(OverflowError):
            setattr(monitoring, name, outside)
    assert getattr(monitoring, name) == 7


@pytest.mark.parametrize("name, value", [("id", 5), ("samplerate", "7"), ("downtime", 1.5)])
def test_property_refuses_a_value_of_the_wrong_type(name, value):
    monitoring = native_list(1)[0]
    before = getattr(monitoring, name)
    with pytest.raises(TypeError):
        setattr(monitoring, name, value)
    assert getattr(monitoring, name) == before


@pytest.mark.parametrize("answer", [True, False])
def test_step_answers_alike_as_method_function_and_native_call(answer):
    elements = RTSMonitoringList()
    native.append_counting(elements, answer)
    native.append_new(elements)
    counting, plain = elements[0], elements[1]
    assert [counting.add2Script(), rt_service.add2Script(counting),
            native.call_step(counting)] == [answer] * 3
    assert native.step_calls(counting) == 3
    assert plain.add2Script() is rt_service.add2Script(plain) is native.call_step(plain) is True


def test_add2Script_refuses_none_with_a_clear_error():
    with pytest.raises(TypeError, match="add2Script.*RTSMonitoring.*None"):
        rt_service.add2Script(None)


def test_python_step_runs_when_native_code_calls_the_step():
    script = PythonScript(False)
    assert native.call_step(script) is False
    assert rt_service.add2Script(script) is False
    assert script.add2Script() is False
    assert script.calls == 3
    script.answer = "non-empty"  # any answer is taken by its truth value
    assert native.call_step(script) is True


def test_python_step_error_reaches_the_native_caller():
    script = PythonScript(ValueError("no script today"))
    for call in (native.call_step, rt_service.add2Script):
        with pytest.raises(ValueError, match="no script today"):
            call(script)


def test_python_object_without_own_step_gets_the_native_step():
    script = PythonScriptWithoutStep()
    # Native callers reach the base step, not the registered method again.
    assert native.call_step(script) is True
    assert rt_service.add2Script(script) is True
    # The method itself is the pure virtual one.
    with pytest.raises(RuntimeError):
        script.add2Script()


def test_list_hands_back_the_python_owner_of_a_native_part():
    script = PythonScript(True)
    elements = RTSMonitoringList()
    elements.append(script)
    assert elements[0] is script
    assert next(iter(elements)) is script
    assert script in elements


def test_new_list_is_empty():
    elements = RTSMonitoringList()
    assert len(elements) == 0
    assert list(elements) == []


def test_list_holds_none_as_a_null_element():
    elements = RTSMonitoringList()
    elements.append(None)
    assert len(elements) == 1
    assert elements[0] is None and elements[-1] is None
    assert None in elements
    assert 5 not in elements
    del elements[0]
    assert len(elements) == 0


def test_list_membership_compares_native_objects():
    elements, other = native_list(2), native_list(1)
    assert elements[1] in elements
    assert other[0] not in elements
    assert None not in elements


def test_slice_is_a_new_list_of_the_same_objects():
    elements = native_list(3)
    part = elements[1:3]
    assert type(part) is RTSMonitoringList
    assert addresses(part) == addresses(elements)[1:3]
    part.append(None)
    assert len(elements) == 3


def test_iteration_yields_what_indexing_yields():
    elements = native_list(2)
    elements.append(None)
    assert [native.address(item) for item in elements] == addresses(elements)
    assert list(elements)[2] is None


def test_iteration_follows_changes_to_the_list():
    elements = native_list(2)
    iterator = iter(elements)
    first = native.address(next(iterator))
    elements.append(None)
    assert [native.address(item) for item in iterator] == addresses(elements)[1:]
    assert first == native.address(elements[0])
    iterator = iter(elements)
    del elements[:]
    assert list(iterator) == []


def ways_to_use(index):
    """Reading, writing and deleting at an index or slice, by name."""
    value = [] if isinstance(index, slice) else None
    return {"get": lambda l: l[index], "set": lambda l: l.__setitem__(index, value),
            "delete": lambda l: l.__delitem__(index)}


def ways_to_give(value):
    """Each way a list is given an element, by name; past the end too, as
    the value is checked before the index."""
    return {"append": lambda l: l.append(value), "extend": lambda l: l.extend([None, value]),
            "set": lambda l: l.__setitem__(0, value),
            "set past the end": lambda l: l.__setitem__(7, value),
            "set slice": lambda l: l.__setitem__(slice(0, 2), [None, value])}


REFUSALS = [
    *[pytest.param(change, TypeError, id=f"{way}: {name}")
      for name, value in BAD_VALUES.items() for way, change in ways_to_give(value).items()],
    *[pytest.param(change, TypeError, id=f"{way} by {index!r}")
      for index in ("0", 1.5, None, b"1") for way, change in ways_to_use(index).items()],
    # Slices with any step, 1 included, are refused.
    *[pytest.param(change, IndexError, id=f"{way} with step {step}")
      for step in (1, 2, -1, 0) for way, change in ways_to_use(slice(0, 3, step)).items()],
    pytest.param(lambda l: l[2**64], OverflowError, id="get past a C long"),
    pytest.param(lambda l: l.__setitem__(slice(0, 2), (None for _ in range(2))), AttributeError,
                 id="set slice from generator"),
    pytest.param(lambda l: l.extend(None), AttributeError, id="extend with None"),
]


@pytest.mark.parametrize("change, error", REFUSALS)
def test_list_refusal_keeps_its_content(change, error):
    elements = native_list(3)
    before = addresses(elements)
    with pytest.raises(error):
        change(elements)
    assert addresses(elements) == before


class EmptiesWhileRead:
    """A sequence of two null elements whose reads empty `target`."""

    def __init__(self, target):
        self.target = target

    def __len__(self):
        return 2

    def __getitem__(self, index):
        del self.target[:]
        return None


class EmptiesWhenCollected:
    """A cycle whose finalizer empties `target`, run by whichever
    collection comes first."""

    def __init__(self, target, emptied):
        self.me, self.target, self.emptied = self, target, emptied

    def __del__(self):
        del self.target[:]
        self.emptied.append(True)


def test_slice_assignment_takes_the_bounds_after_reading_the_value():
    # As in Python's own list: the bounds are clipped to the list as the
    # value left it.
    target = RTSMonitoringList()
    target.extend([None] * 1000)
    target[100:900] = EmptiesWhileRead(target)
    assert len(target) == 2 and list(target) == [None, None]
    target.append(None)
    assert len(target) == 3


def test_slice_assignment_survives_a_collection_while_the_value_is_read():
    # Each threshold lands the collection at another allocation of the
    # assignment; the finalizer may run before, during or after it.
    threshold = gc.get_threshold()
    try:
        for allocations in range(1, 12):
            target, emptied = RTSMonitoringList(), []
            target.extend([None] * 1000)
            gc.collect()
            EmptiesWhenCollected(target, emptied)
            gc.set_threshold(allocations)
            target[100:900] = [None, None]
            gc.set_threshold(*threshold)
            assert len(target) in ((2,) if emptied else (2, 202)), allocations
    finally:
        gc.set_threshold(*threshold)


def test_slice_assignment_while_another_thread_empties_the_list():
    # The reading thread hands over in the middle of the read: the other
    # empties the list, as a thread that Python switches to there may.
    shared = RTSMonitoringList()
    please_empty, emptied = threading.Event(), threading.Event()

    class HandsOverWhileRead(collections.UserList):
        def __getitem__(self, index):
            if index == 100:
                please_empty.set()
                assert emptied.wait(60)
            return super().__getitem__(index)

    def empty():
        assert please_empty.wait(60)
        del shared[:]
        emptied.set()

    shared.extend([None] * 1000)
    emptier = threading.Thread(target=empty)
    emptier.start()
    shared[100:900] = HandsOverWhileRead([None] * 200)
    emptier.join()
    assert len(shared) == 200 and list(shared) == [None] * 200
