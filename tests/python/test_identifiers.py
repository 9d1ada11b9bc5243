"""Identifiers: a str, or bytes holding UTF-8 text; anything else is refused
where it is given, since it could never reach Python again as a str."""
import os

import pytest

import rts_monitoring_support as native
from rt_service import RTSMonitoringList

NOT_UTF8 = [
    pytest.param(b"\xff\xfe", id="invalid start byte"),
    pytest.param(b"ok\x80", id="stray continuation byte"),
    pytest.param(b"\xed\xa0\x80", id="encoded surrogate"),
    pytest.param(b"caf\xc3", id="truncated sequence"),
]


def native_thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("ident", NOT_UTF8)
def test_create_monitoring_refuses_an_identifier_that_is_not_utf8_before_a_worker_starts(
        service, ident):
    threads = native_thread_count()
    with pytest.raises(ValueError, match=r"^createMonitoring: the identifier b'.*' is not UTF-8 "
                                         r"text \(.*\); give a str, or bytes holding UTF-8$"):
        service.createMonitoring(ident, 1, 2, 3, "", lambda frame: None)
    assert native_thread_count() == threads


def test_bytes_holding_utf8_are_published_as_their_text(service, collector):
    assert service.createMonitoring("café".encode(), 1, 2, 3, "", collector) is True
    assert collector.wait_for(1)[0]["id"] == "café"


@pytest.mark.parametrize("ident", NOT_UTF8)
def test_monitoring_id_refuses_an_identifier_that_is_not_utf8_and_keeps_its_own(ident):
    elements = RTSMonitoringList()
    native.append_new(elements)
    monitoring = elements[0]
    monitoring.id = "café".encode()
    assert monitoring.id == "café"
    with pytest.raises(ValueError, match=r"^RTSMonitoring\.id: the identifier b'.*' is not UTF-8"):
        monitoring.id = ident
    assert monitoring.id == "café"
