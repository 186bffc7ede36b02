# conftest.py - where the test files live: the repo's data and the shared corpus beside the clone.
import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
CORPUS3 = Path(os.environ.get("PAVROT_CORPUS3_DIR", ROOT.parent / "shared" / "corpus3"))
SAMPLES = ROOT / "samples"
