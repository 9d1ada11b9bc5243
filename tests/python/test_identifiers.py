"""Identifiers: a str, or bytes holding UTF-8 text; anything else is refused
where it is given, since it could never reach Python again as a str."""
import pytest

from thread_count import native_threads
from script_objects import native_list

NOT_UTF8 = [
    pytest.param(b"\xff\xfe", id="invalid start byte"),
    pytest.param(b"ok\x80", id="stray continuation byte"),
    pytest.param(b"\xed\xa0\x80", id="encoded surrogate"),
    pytest.param(b"caf\xc3", id="truncated sequence"),
]


@pytest.mark.parametrize("ident", NOT_UTF8)
def test_create_monitoring_refuses_an_identifier_that_is_not_utf8_before_a_worker_starts(
        service, ident):
    threads = native_threads()
    with pytest.raises(ValueError, match=r"^createMonitoring: the identifier b'.*' is not UTF-8 "
                                         r"text \(.*\); give a str, or bytes holding UTF-8$"):
        service.createMonitoring(ident, 1, 2, 3, "", lambda frame: None)
    assert not native_threads() - threads


def test_bytes_holding_utf8_are_published_as_their_text(service, collector):
    assert service.createMonitoring("café".encode(), 1, 2, 3, "", collector) is True
    assert collector.wait_for(1)[0]["id"] == "café"


@pytest.mark.parametrize("ident", NOT_UTF8)
def test_monitoring_id_refuses_an_identifier_that_is_not_utf8_and_keeps_its_own(ident):
    monitoring = native_list(1)[0]
    monitoring.id = "café".encode()
    assert monitoring.id == "café"
    with pytest.raises(ValueError, match=r"^RTSMonitoring\.id: the identifier b'.*' is not UTF-8"):
        monitoring.id = ident
    assert monitoring.id == "café"


def test_a_long_identifier_is_quoted_by_its_beginning_and_its_length(service):
    ident = b"\xff" + b"x" * 10_000_000
    with pytest.raises(ValueError) as refused:
        service.createMonitoring(ident, 1, 2, 3, "", None)
    message = str(refused.value)
    assert message.startswith("createMonitoring: the identifier of 10000001 bytes beginning "
                              "b'\\xffxxx") and len(message) < 300
