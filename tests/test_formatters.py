import pytest

from zorv_plexa_core.common.utils import format_with_black, format_with_isort

# source, after isort, after black. A cell either formatter cannot handle comes
# out as that formatter received it.
CELLS = [
    ("plain code", "import sys\nimport os\nx=1", "import os\nimport sys\n\nx = 1"),
    ("line magic", "%matplotlib inline\nimport sys\nimport os\ny=2", "%matplotlib inline\nimport os\nimport sys\n\ny = 2"),
    ("cell magic", "%%time\nx=[1,2]", "%%time\nx = [1, 2]"),
    ("shell escape", "!pip install x", "!pip install x"),
    ("shell assignment", "files = !ls\nn=len(files)", "files = !ls\nn = len(files)"),
    ("bash cell", "%%bash\necho  hi", "%%bash\necho  hi"),
    ("unparsable", "def f(:\n    return  1", "def f(:\n    return  1"),
    ("unterminated", "x = (1,", "x = (1,"),
    ("isort skips the file", "# isort: skip_file\nimport sys\nimport os", "# isort: skip_file\nimport sys\nimport os"),
    ("empty", "", ""),
    ("blank lines only", "\n\n", ""),
]


@pytest.mark.parametrize("source, expected", [c[1:] for c in CELLS], ids=[c[0] for c in CELLS])
def test_formatters_take_any_cell(source, expected):
    formatted = format_with_black(code=format_with_isort(source))
    assert formatted == expected
    # The same input always gives the same text, by either way of passing it.
    assert format_with_black(code=format_with_isort(code=source)) == formatted
    assert format_with_isort(source) == format_with_isort(code=source)


def test_formatters_take_only_text():
    with pytest.raises(TypeError):
        format_with_isort(b"import os")
    with pytest.raises(TypeError):
        format_with_black(code=None)
    with pytest.raises(TypeError):
        format_with_black("x = 1")  # by keyword only
