# Names other modules import through the package.
from .store_packer import CacheCompressThread
