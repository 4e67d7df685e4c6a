# Names other modules import through the package.
from .store_unpacker import CacheDecompressThread  # noqa: F401
