"""python3 -m kestlib: the kest command."""
import sys

from .cli import main

sys.exit(main())
