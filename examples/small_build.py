"""Size attribution of a small microcontroller build."""

from quellmark.analysis import size_attribution as sa
from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

model = NormalizedBuildModel(
    memory_regions=[
        MemoryRegion("FLASH", Cat.FLASH, 0x0800_0000, 512 * 1024),
        MemoryRegion("RAM", Cat.RAM, 0x2000_0000, 128 * 1024),
        MemoryRegion("DTCM", Cat.TCM, 0x2002_0000, 64 * 1024),
    ],
    sections=[
        SectionPlacement(".isr_vector", 0x1C0, "FLASH", "FLASH"),
        SectionPlacement(".text", 48_212, "FLASH", "FLASH"),
        SectionPlacement(".rodata", 9_316, "FLASH", "FLASH"),
        SectionPlacement(".init_array", 16, "FLASH", "FLASH"),
        SectionPlacement(".data", 1_204, "FLASH", "RAM"),
        SectionPlacement(".ramfunc", 640, "FLASH", "DTCM"),
        SectionPlacement(".bss", 12_880, None, "RAM"),
        SectionPlacement(".noinit", 2_048, None, "RAM"),
        SectionPlacement("._user_heap_stack", 8_192, None, "RAM"),
    ],
    symbols=[
        SymbolEntry("memcpy", 312, ".text", "memcpy.o", "libc.a"),
        SymbolEntry("printf", 1_874, ".text", "printf.o", "libc.a"),
        SymbolEntry("main", 220, ".text", "main.o"),
        SymbolEntry("sensor_task", 4_096, ".text", "sensor.o"),
        SymbolEntry("rx_buffer", 2_048, ".bss", "uart.o", "libdrivers.a"),
        SymbolEntry("font_table", 6_144, ".rodata", "font.o", "libgfx.a"),
    ],
)

attribution = sa.compute_flash_ram_attribution(model)
init_cost = sa.compute_initialized_ram_cost(model)
print(f"flash {attribution.flash_bytes} B, ram {attribution.ram_bytes} B, other {attribution.other_bytes} B")
print(f"initialised RAM {init_cost.initialized_ram_bytes} B "
      f"(flash copy {init_cost.estimated_flash_init_payload_bytes} B)")
print("largest symbols:")
for item in sa.top_symbols_by_size(model.symbols, limit=3):
    print(f"  {item.size:>6} B  {item.name}")
print("largest contributors:")
for item in sa.top_object_archive_contributors(model.symbols, limit=3):
    print(f"  {item.size:>6} B  {item.name}")
