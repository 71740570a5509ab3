"""Per-stream data object: payload encoding and decoding."""


class LumoData:
    """Carries a stream's metadata and turns payloads into frame records."""
