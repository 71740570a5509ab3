"""Redis-backed frame exchange: the store client, stream data and the frame reader."""
