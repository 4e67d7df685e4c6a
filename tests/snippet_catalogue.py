"""Small snippet catalogues on disk for the snippet endpoint tests."""
import json
from pathlib import Path


class Catalogue:
    def __init__(self, root: Path):
        self.root = root

    def add(self, category, snippet_id, definition=None, template=None):
        """A snippet folder; `definition` and `template` are objects (JSON), text or bytes."""
        folder = self.root / category / snippet_id
        folder.mkdir(parents=True, exist_ok=True)
        for name, content in (("snippet.json", definition), ("snippet.jinja", template)):
            if content is None:
                continue
            if not isinstance(content, (str, bytes)):
                content = json.dumps(content)
            if isinstance(content, str):
                content = content.encode()
            (folder / name).write_bytes(content)
        return folder


def named(display_name, **fields):
    return {"display_name": display_name, **fields}
