"""Type stubs of the uartix package, for editors and type checkers."""

from typing import Callable, Dict, Iterator, List, Optional, Tuple, Union

_Bytes = Union[bytes, bytearray, memoryview]

PARITY_NONE: str
PARITY_EVEN: str
PARITY_ODD: str
PARITY_MARK: str
PARITY_SPACE: str
STOPBITS_ONE: int
STOPBITS_ONE_POINT_FIVE: float
STOPBITS_TWO: int
FIVEBITS: int
SIXBITS: int
SEVENBITS: int
EIGHTBITS: int

class SerialException(OSError):
    """A port failed; errno is the system's error number where there is one."""

class SerialTimeoutException(SerialException):
    """A write did not finish within write_timeout."""

class PortNotOpenError(SerialException):
    """A call that needs an open port was made on a closed one."""
    def __init__(self) -> None: ...

class Serial:
    """A serial port with pyserial's calls."""
    timeout: Optional[float]
    write_timeout: Optional[float]
    inter_byte_timeout: Optional[float]
    port: Optional[str]
    baudrate: int
    bytesize: int
    parity: str
    stopbits: float
    xonxoff: bool
    rtscts: bool
    dsrdtr: bool
    exclusive: bool
    dtr: bool
    rts: bool
    low_latency: bool
    on_lost: Optional[Callable[[], None]]
    on_restored: Optional[Callable[[], None]]
    def __init__(self, port: Optional[str] = ..., baudrate: int = ..., bytesize: int = ...,
                 parity: str = ..., stopbits: float = ..., timeout: Optional[float] = ...,
                 xonxoff: bool = ..., rtscts: bool = ..., write_timeout: Optional[float] = ...,
                 dsrdtr: bool = ..., inter_byte_timeout: Optional[float] = ...,
                 exclusive: Optional[bool] = ..., reconnect: bool = ...,
                 on_lost: Optional[Callable[[], None]] = ...,
                 on_restored: Optional[Callable[[], None]] = ...) -> None: ...
    def open(self) -> None: ...
    def close(self) -> None: ...
    @property
    def is_open(self) -> bool: ...
    @property
    def name(self) -> Optional[str]: ...
    def __enter__(self) -> "Serial": ...
    def __exit__(self, *exc: object) -> None: ...
    def read(self, size: int = ...) -> bytes: ...
    def read_until(self, expected: bytes = ..., size: Optional[int] = ...) -> bytes: ...
    def readline(self, size: Optional[int] = ...) -> bytes: ...
    def readlines(self, hint: int = ...) -> List[bytes]: ...
    def __iter__(self) -> Iterator[bytes]: ...
    def read_all(self) -> bytes: ...
    def write(self, data: _Bytes) -> int: ...
    def flush(self) -> None: ...
    @property
    def in_waiting(self) -> int: ...
    @property
    def out_waiting(self) -> int: ...
    def reset_input_buffer(self) -> None: ...
    def reset_output_buffer(self) -> None: ...
    def send_break(self, duration: float = ...) -> None: ...
    @property
    def cts(self) -> bool: ...
    @property
    def dsr(self) -> bool: ...
    @property
    def cd(self) -> bool: ...
    @property
    def ri(self) -> bool: ...
    def set_read_interval(self, seconds: Optional[float] = ..., characters: Optional[float] = ...,
                          modbus_rule: bool = ...) -> None: ...
    @property
    def read_interval(self) -> float: ...
    def read_frame(self, timeout: Optional[float] = ...) -> bytes: ...
    @property
    def dropped_bytes(self) -> int: ...
    def line_error_counts(self) -> Dict[str, int]: ...
    @property
    def actual_baudrate(self) -> int: ...

class ListPortInfo:
    """A port of list_ports(), with pyserial's fields."""
    device: str
    name: str
    description: str
    hwid: str
    vid: Optional[int]
    pid: Optional[int]
    serial_number: Optional[str]
    location: Optional[str]
    manufacturer: Optional[str]
    product: Optional[str]
    interface: Optional[int]
    driver: Optional[str]
    by_id: Optional[str]
    def __iter__(self) -> Iterator[str]: ...

def list_ports() -> List[ListPortInfo]: ...
def find_ports(vid: int, pid: int, serial_number: Optional[str] = ...) -> List[ListPortInfo]: ...
