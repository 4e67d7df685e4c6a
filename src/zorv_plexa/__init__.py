"""Server side of the Plexa notebook extension (a Jupyter Server extension)."""
from .extension import _jupyter_server_extension_points, _load_jupyter_server_extension

# Older name of the loading hook, still looked up by some servers.
load_jupyter_server_extension = _load_jupyter_server_extension
