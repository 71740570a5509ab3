"""Store client for stream payloads."""


class RedisWrapper:
    """Reads and writes stream payloads in a Redis server."""
