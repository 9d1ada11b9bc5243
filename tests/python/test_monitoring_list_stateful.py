"""RTSMonitoringList driven by random operations against a Python list model.

The model holds, per element, the address of the native object it refers to
(0 for a null element). After every step the list must match the model by
index and by iteration; an index outside the list, at whatever length, is
refused and leaves it unchanged. The refusals of values, index types and
steps, whatever the list holds, are the table of test_monitoring_script.py.

RTS_LIST_EXAMPLES and RTS_LIST_STEPS scale the run (defaults keep it to a
few seconds).
"""
import os

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

import rts_monitoring_support as native
from rt_service import RTSMonitoringList
from script_objects import BAD_VALUES, PythonScript, native_list


def _make_pool():
    pool = native_list(3)
    native.append_counting(pool, False)
    # A Python object with a native part: the list hands back this object.
    return [None] + [pool[i] for i in range(len(pool))] + [PythonScript()]


# Values a list may hold, kept alive for the whole run.
POOL = _make_pool()

values = st.sampled_from(POOL)
value_lists = st.lists(values, max_size=4)
bounds = st.none() | st.integers(-7, 7)


def key(value):
    return native.address(value)


class ListAgainstModel(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.elements = RTSMonitoringList()
        self.model = []

    def refused(self, error, change):
        with pytest.raises(error):
            change()

    @rule(value=values)
    def append(self, value):
        self.elements.append(value)
        self.model.append(key(value))

    @rule(items=value_lists, as_list=st.booleans())
    def extend(self, items, as_list):
        source = RTSMonitoringList() if as_list else tuple(items)
        if as_list:
            for item in items:
                source.append(item)
        self.elements.extend(source)
        self.model.extend(key(item) for item in items)

    @rule(index=st.integers(-7, 7), value=values)
    def set_by_index(self, index, value):
        if -len(self.model) <= index < len(self.model):
            self.elements[index] = value
            self.model[index] = key(value)
        else:
            self.refused(IndexError, lambda: self.elements.__setitem__(index, value))

    @rule(start=bounds, stop=bounds, items=value_lists)
    def set_by_slice(self, start, stop, items):
        self.elements[start:stop] = items
        self.model[start:stop] = [key(item) for item in items]

    @rule(index=st.integers(-7, 7))
    def delete_by_index(self, index):
        if -len(self.model) <= index < len(self.model):
            del self.elements[index]
            del self.model[index]
        else:
            self.refused(IndexError, lambda: self.elements.__delitem__(index))

    @rule(start=bounds, stop=bounds)
    def delete_by_slice(self, start, stop):
        del self.elements[start:stop]
        del self.model[start:stop]

    @rule(index=st.integers(-7, 7))
    def get_by_index(self, index):
        if -len(self.model) <= index < len(self.model):
            value = self.elements[index]
            assert key(value) == self.model[index]
            if isinstance(value, PythonScript):
                assert value is POOL[-1]
        else:
            self.refused(IndexError, lambda: self.elements[index])

    @rule(start=bounds, stop=bounds)
    def get_by_slice(self, start, stop):
        part = self.elements[start:stop]
        assert type(part) is RTSMonitoringList
        assert [key(part[i]) for i in range(len(part))] == self.model[start:stop]

    @rule(value=values)
    def contains(self, value):
        assert (value in self.elements) == (key(value) in self.model)

    @rule(value=st.sampled_from(list(BAD_VALUES.values())))
    def contains_bad_value(self, value):
        assert value not in self.elements

    @invariant()
    def matches_model(self):
        assert len(self.elements) == len(self.model)
        assert [key(self.elements[i]) for i in range(len(self.elements))] == self.model
        assert [key(item) for item in self.elements] == self.model


ListAgainstModel.TestCase.settings = settings(
    max_examples=int(os.environ.get("RTS_LIST_EXAMPLES", "60")),
    stateful_step_count=int(os.environ.get("RTS_LIST_STEPS", "30")),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
test_list_against_model = ListAgainstModel.TestCase
