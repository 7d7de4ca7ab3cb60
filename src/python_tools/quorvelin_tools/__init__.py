# The package is the extension module's names and the service's client: the
# extension (one stable-ABI file) sits in the package under its own name.
from . import quorvelin_tools as _native
from .client import Client, ServerError

__doc__ = _native.__doc__
__version__ = _native.__version__
__all__ = [*_native.__all__, "Client", "ServerError"]
globals().update({name: getattr(_native, name) for name in _native.__all__})
