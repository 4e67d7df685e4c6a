# Names other modules import through the package.
from .functions import get_dir_size
from .host_server_facts import JupyterHostServerFacts
from .store_packer import CacheCompressThread
from .store_unpacker import CacheDecompressThread
