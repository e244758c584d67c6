"""tarvopy: patch-based nested-dissection ordering and SPD direct solvers."""
from . import _tarvopy

# Re-export every name of the extension module, the private solver classes too.
globals().update({_k: _v for _k, _v in vars(_tarvopy).items() if not _k.startswith("__")})
