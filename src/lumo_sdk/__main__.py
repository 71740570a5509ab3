"""``python -m lumo_sdk``: the `lumo-frames` command."""

from lumo_sdk.cli import main

raise SystemExit(main())
