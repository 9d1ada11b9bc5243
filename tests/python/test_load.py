"""The module under load: many threads on several services while workers
publish, and services made and dropped with running workers. Every run is
bounded in count and time; a hang fails the test through its timeout. Exit
under load is in test_lifetime.py."""
import threading

import pytest

import rt_service
from thread_count import native_threads, threads_started_since

LOAD_PAUSE_US = 10_000  # with k workers the first frame gains k items a pass


@pytest.fixture
def load_pause(standin):
    standin.set_pause_us(LOAD_PAUSE_US)


def test_many_threads_on_several_services_get_every_answer_right(load_pause, new_collector):
    services = [rt_service.RT_Service() for _ in range(3)]
    collectors = [new_collector() for _ in services]
    wrong = []

    def caller(number):
        svc = services[number % len(services)]
        for round_ in range(40):
            answers = (svc.getMonitoringStatus(f"t{number}"), svc.getAllMonitoringStat(),
                       svc.setMonitoringStatus(f"t{number}", "Run"))
            if answers != ("Start", [], True):
                wrong.append(answers)
            if round_ % 10 == 0:
                registered = svc.createMonitoring(f"t{number}", number, round_, 0, "",
                                                  collectors[number % len(services)])
                if registered is not True:
                    wrong.append(registered)

    threads = [threading.Thread(target=caller, args=(n,)) for n in range(12)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
        assert not thread.is_alive(), "a caller hung"
    assert wrong == []
    for index, collector in enumerate(collectors):
        # A service publishes its own identifiers only, and once all are
        # filed its smallest; a publication begun before the last of them
        # was filed (on a slow machine, as the callers end) still carries
        # the smallest of those filed by then.
        own = sorted(f"t{n}" for n in range(12) if n % 3 == index)
        while own[0] not in (frame["id"] for frame in collector.frames):
            collector.wait_for(len(collector.frames) + 1)
        assert {frame["id"] for frame in collector.frames} <= set(own)
    del services
    print(f"figures: 12 threads, {12 * 40 * 3} status calls, 48 registrations, 48 workers, "
          f"{sum(len(c.frames) for c in collectors)} publications")


def test_services_made_and_dropped_with_running_workers_leave_no_thread(load_pause):
    threads = native_threads()
    published = threading.Semaphore(0)
    for round_ in range(40):
        svc = rt_service.RT_Service()
        for ident in ("c", "b", "a"):
            assert svc.createMonitoring(ident, round_, 0, 0, "", lambda f: published.release())
        if round_ % 10 == 0:
            assert published.acquire(timeout=60)
        del svc
    assert not threads_started_since(threads)
