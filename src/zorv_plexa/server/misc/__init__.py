# Names other modules import through the package.
from .host_server_facts import JupyterHostServerFacts
