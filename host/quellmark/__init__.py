"""Quellmark: firmware memory-footprint analysis.

The product's front end: the domain and diff models, the rule and detector
interfaces, the toolchain readers' Python layer, the report assembler, the
reports and the command line, around the native modules that do the work.
"""

__version__ = "0.1.0"
