"""A JPEG cut at its restart markers into bands."""

def split(
    data: bytes | bytearray | memoryview, bands: int, min_intervals: int, /
) -> tuple[int, int, int, list[tuple[bytes, int, int]], list[tuple[bytes, int, int]]] | None: ...
