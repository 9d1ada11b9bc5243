# Type stubs for the rt_service extension module.
#
# Every function and method takes its arguments by position only: the module
# registers no keyword names and no default values.
from typing import (
    Any,
    Callable,
    Iterable,
    Iterator,
    Protocol,
    TypeAlias,
    TypedDict,
    overload,
    type_check_only,
)

# The classes' metaclass is Boost.Python's class type.
class _BoostPythonClass(type): ...

@type_check_only
class MonitoringFrame(TypedDict):
    """One publication handed to the callback given to createMonitoring.

    Exists for type checking only: `if TYPE_CHECKING: from rt_service import
    MonitoringFrame`.
    """

    id: str
    samplerate: int
    sampleperiod: int
    downtime: int
    items: list[str]  # oldest first

# The callback given to createMonitoring. At run time any object is taken;
# the frame comes as a plain dict, so a callable annotated either way fits.
# None keeps the place open: the first callback other than None that a
# service is given is the one it keeps.
_Callback: TypeAlias = (
    Callable[[MonitoringFrame], object] | Callable[[dict[str, Any]], object] | None
)

class RTSMonitoring(metaclass=_BoostPythonClass):
    """A monitoring-script object, made by native code.

    Python cannot construct one (calling the class raises RuntimeError); it
    meets these objects only as elements read from an RTSMonitoringList.
    """

    @property
    def id(self, /) -> str: ...
    # Also takes bytes holding UTF-8 text, kept as that text; other bytes
    # raise ValueError and the identifier stays as it was.
    @id.setter
    def id(self, value: str, /) -> None: ...
    @property
    def samplerate(self, /) -> int: ...
    @samplerate.setter
    def samplerate(self, value: int, /) -> None: ...
    @property
    def samplePeriod(self, /) -> int: ...
    @samplePeriod.setter
    def samplePeriod(self, value: int, /) -> None: ...
    @property
    def downtime(self, /) -> int: ...
    @downtime.setter
    def downtime(self, value: int, /) -> None: ...
    def add2Script(self, /) -> bool: ...

# What a slice of an RTSMonitoringList can be given: the list reads its
# length and then each element by index, so a list, a tuple or another
# RTSMonitoringList will do, but a generator or an iterator will not.
@type_check_only
class _ElementSequence(Protocol):
    def __len__(self, /) -> int: ...
    def __getitem__(self, index: int, /) -> RTSMonitoring | None: ...

class RTSMonitoringList(metaclass=_BoostPythonClass):
    """A list of non-owning references to RTSMonitoring objects (or None)."""

    def __init__(self, /) -> None: ...
    def __len__(self, /) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> RTSMonitoring | None: ...
    @overload
    def __getitem__(self, index: slice, /) -> RTSMonitoringList: ...
    @overload
    def __setitem__(self, index: int, value: RTSMonitoring | None, /) -> None: ...
    @overload
    def __setitem__(self, index: slice, value: _ElementSequence, /) -> None: ...
    def __delitem__(self, index: int | slice, /) -> None: ...
    def __contains__(self, value: object, /) -> bool: ...
    def __iter__(self, /) -> Iterator[RTSMonitoring | None]: ...
    def append(self, value: RTSMonitoring | None, /) -> None: ...
    def extend(self, values: Iterable[RTSMonitoring | None], /) -> None: ...

def add2Script(object: RTSMonitoring, /) -> bool:
    """Runs the object's add2Script step and answers its result."""

class RT_Service(metaclass=_BoostPythonClass):
    """The monitoring service: each createMonitoring starts one more worker."""

    def __init__(self, /) -> None: ...
    def createMonitoring(
        self,
        id: str,
        samplerate: int,
        sampleperiod: int,
        downtime: int,
        status: str,
        callback: _Callback,
        /,
    ) -> bool:
        """Files a monitoring and starts a worker; False if no thread could start.

        The integers are signed 32-bit values. The first callback other than
        None given to a service is the one it keeps; it runs on a native worker
        thread. The identifier is a str; bytes holding UTF-8 text are also
        taken, and published as that text. Bytes that are not UTF-8 raise
        ValueError before anything is started or filed.
        """
    def getMonitoringStatus(self, id: str, /) -> str: ...
    def getAllMonitoringStat(self, /) -> list[Any]: ...
    def setMonitoringStatus(self, id: str, status: str, /) -> bool: ...
