# The asyncio streams' first import path: at run time lumo_sdk.redis.aio is the module
# lumo_sdk.redis.streams.aio itself (see _MOVED in __init__.py); this tells type checkers so.
from .streams.aio import AsyncFrameStream as AsyncFrameStream
from .streams.aio import AsyncFrameStreamSet as AsyncFrameStreamSet
from .streams.aio import StreamClosedError as StreamClosedError
from .streams.aio import StreamFrame as StreamFrame
from .streams.aio import StreamLostError as StreamLostError
