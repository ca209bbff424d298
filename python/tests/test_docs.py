# Every Python example in the documentation runs as printed.
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", ROOT / "docs" / "library.md", ROOT / "docs" / "command.md"]
EXAMPLES = [(page.name, i, code) for page in PAGES if page.exists()
            for i, code in enumerate(re.findall(r"```python\n(.*?)```", page.read_text(), re.S))]


@pytest.mark.parametrize("page, index, code", EXAMPLES, ids=[f"{p}-{i}" for p, i, _ in EXAMPLES])
def test_example_runs_as_printed(tmp_path, page, index, code):
    script = tmp_path / "example.py"
    script.write_text(code)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, f"{page}, example {index}:\n{run.stderr[-2000:]}"


def test_the_pages_have_examples():
    assert len(EXAMPLES) >= 3
