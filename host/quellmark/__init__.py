"""Quellmark: firmware memory-footprint analysis.

This is the small stand-in host package that carries the native core: the
domain and diff models, the rule and detector interfaces, and the helpers the
native modules import.
"""

__version__ = "0.1.0"
