"""``python -m lumo_sdk.bench``: the same command as ``lumo-frames bench``."""

import sys

from . import main

sys.exit(main())
