#!/usr/bin/env python3
"""Writes the demo's sample builds, host/quellmark/samples/demo-build.json and
demo-baseline.json: a Cortex-M7 sensor hub with FLASH, RAM, DTCM and a
reserved bootloader sector, some two thousand symbols from a few dozen archives
and object files, and a baseline from before the last round of changes.

The output depends only on the fixed seed below, so running this again
reproduces the bundled files byte for byte:

    python3 scripts/make_samples.py            # rewrite the bundled samples
    python3 scripts/make_samples.py --out DIR  # write them elsewhere
"""

from __future__ import annotations

import argparse
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))  # the pure-Python host is enough; no build needed

from quellmark.buildfile import dumps_build  # noqa: E402
from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement, SymbolEntry  # noqa: E402
from quellmark.toolchains.base import NormalizedBuildModel  # noqa: E402

SEED = 7432
TARGET = "sensor-hub-h743"
TOOLCHAIN = "gnu-arm-none-eabi 13.2"

REGIONS = [
    MemoryRegion("BOOTLOADER", Cat.RESERVED, 0x0800_0000, 128 * 1024),
    MemoryRegion("FLASH", Cat.FLASH, 0x0802_0000, 896 * 1024),
    MemoryRegion("DTCM", Cat.TCM, 0x2000_0000, 128 * 1024),
    MemoryRegion("RAM", Cat.RAM, 0x2400_0000, 512 * 1024),
]

# contributor -> (archive or None, object files); object files without an archive are the application's.
LIBRARIES = {
    "libc_nano.a": ["memcpy.o", "memset.o", "memmove.o", "strlen.o", "strcmp.o", "strncpy.o", "nano-vfprintf.o",
                    "nano-vfprintf_i.o", "nano-mallocr.o", "impure.o", "findfp.o", "snprintf.o", "strtol.o"],
    "libm.a": ["sf_sin.o", "sf_cos.o", "ef_sqrt.o", "ef_atan2.o", "ef_exp.o", "ef_log.o", "sf_fabs.o"],
    "libgcc.a": ["_udivmoddi4.o", "_aeabi_uldivmod.o", "_arm_addsubdf3.o", "_arm_muldf3.o", "_arm_fixdfsi.o"],
    "libstm32h7xx_hal.a": [f"stm32h7xx_hal_{m}.o" for m in (
        "rcc", "rcc_ex", "gpio", "uart", "uart_ex", "spi", "i2c", "dma", "dma_ex", "tim", "tim_ex", "adc",
        "eth", "flash", "flash_ex", "pwr", "pwr_ex", "cortex", "mdma", "sd", "qspi", "rtc", "iwdg")],
    "libfreertos.a": ["tasks.o", "queue.o", "list.o", "timers.o", "port.o", "heap_4.o", "event_groups.o",
                      "stream_buffer.o"],
    "liblwip.a": ["tcp.o", "tcp_in.o", "tcp_out.o", "udp.o", "ip4.o", "ip4_addr.o", "etharp.o", "pbuf.o", "mem.o",
                  "memp.o", "netif.o", "dhcp.o", "dns.o", "sockets.o", "api_lib.o", "api_msg.o", "tcpip.o",
                  "ethernetif.o", "def.o", "inet_chksum.o"],
    "libmbedtls.a": ["aes.o", "sha256.o", "bignum.o", "ecp.o", "ecp_curves.o", "ecdsa.o", "gcm.o", "ssl_tls.o",
                     "ssl_cli.o", "ssl_msg.o", "x509_crt.o", "x509.o", "pk.o", "pkparse.o", "md.o", "cipher.o",
                     "asn1parse.o", "ctr_drbg.o", "entropy.o", "platform_util.o"],
    "libcmsis_dsp.a": ["arm_fir_f32.o", "arm_fir_init_f32.o", "arm_cfft_f32.o", "arm_rfft_fast_f32.o",
                       "arm_rfft_fast_init_f32.o", "arm_common_tables.o", "arm_const_structs.o",
                       "arm_biquad_cascade_df1_f32.o", "arm_mean_f32.o", "arm_rms_f32.o"],
    "libfatfs.a": ["ff.o", "ffunicode.o", "ffsystem.o", "diskio.o", "sd_diskio.o"],
    "libusb_device.a": ["usbd_core.o", "usbd_ctlreq.o", "usbd_ioreq.o", "usbd_cdc.o", "usbd_desc.o",
                        "usbd_conf.o"],
}
APPLICATION = ["startup_stm32h743xx.o", "system_stm32h7xx.o", "main.o", "sensor_task.o", "comms_task.o",
               "config_store.o", "logger.o", "shell.o", "imu_driver.o", "baro_driver.o", "power_mgmt.o",
               "fault_handler.o", "syscalls.o", "ota_update.o", "filter_bank.o"]

VERBS = ["init", "deinit", "start", "stop", "read", "write", "process", "handle", "update", "get", "set",
         "config", "reset", "poll", "send", "recv", "parse", "encode", "decode", "check", "alloc", "free",
         "flush", "lock", "unlock", "irq", "callback", "enable", "disable", "calc"]
NOUNS = ["state", "buffer", "frame", "packet", "config", "status", "timer", "event", "queue", "entry", "block",
         "desc", "ctx", "channel", "sample", "cache", "table", "header", "record", "stats", "mode", "params"]


# The symbols a build like this is known for: (name, size, section, object file, archive).
FIXED = [
    ("g_pfnVectors", 664, ".isr_vector", "startup_stm32h743xx.o", None),
    ("Reset_Handler", 80, ".text", "startup_stm32h743xx.o", None),
    ("SystemCoreClock", 4, ".data", "system_stm32h7xx.o", None),
    ("uwTickPrio", 4, ".data", "stm32h7xx_hal_cortex.o", "libstm32h7xx_hal.a"),
    ("_impure_data", 96, ".data", "impure.o", "libc_nano.a"),
    ("ucHeap", 96 * 1024, ".bss", "heap_4.o", "libfreertos.a"),
    ("ram_heap", 32 * 1024 + 24, ".bss", "mem.o", "liblwip.a"),
    ("memp_memory_PBUF_POOL_base", 24 * 1024, ".bss", "memp.o", "liblwip.a"),
    ("twiddleCoef_4096", 32 * 1024, ".rodata", "arm_common_tables.o", "libcmsis_dsp.a"),
    ("armBitRevIndexTable4096", 7_744, ".rodata", "arm_common_tables.o", "libcmsis_dsp.a"),
    ("uni2oem936", 87_168, ".rodata", "ffunicode.o", "libfatfs.a"),
    ("mbedtls_ssl_handshake_client_step", 3_412, ".text", "ssl_cli.o", "libmbedtls.a"),
    ("secp256r1_T", 2_112, ".rodata", "ecp_curves.o", "libmbedtls.a"),
    ("_vfprintf_r", 1_874, ".text", "nano-vfprintf.o", "libc_nano.a"),
    ("fir_state_f32", 4_224, ".dtcm_data", "filter_bank.o", None),
    ("biquad_coeffs", 1_280, ".dtcm_data", "filter_bank.o", None),
    ("imu_sample_ring", 49_152, ".dtcm_bss", "imu_driver.o", None),
    ("fft_work_buffer", 16_384, ".dtcm_bss", "filter_bank.o", None),
    ("crash_log", 2_048, ".noinit", "fault_handler.o", None),
    ("boot_count", 4, ".noinit", "fault_handler.o", None),
    ("DMARxDscrTab", 96, ".sram4", "ethernetif.o", "liblwip.a"),
    ("DMATxDscrTab", 96, ".sram4", "ethernetif.o", "liblwip.a"),
    ("Rx_Buff", 6_144, ".sram4", "ethernetif.o", "liblwip.a"),
    ("boot_request_flags", 32, ".boot_flags", "ota_update.o", None),
    ("ota_image_verify", 2_680, ".text", "ota_update.o", None),
    ("ota_chunk_buffer", 4_096, ".bss", "ota_update.o", None),
    ("fast_fir_kernel", 1_536, ".ramfunc", "filter_bank.o", None),
    ("__aeabi_memcpy_veneer", 8, ".text", None, None),  # linker-generated
    ("__frame_dummy_init_array_entry", 4, ".init_array", "crtbegin.o", None),
    ("__do_global_dtors_aux_fini_array_entry", 4, ".fini_array", "crtbegin.o", None),
]
FIXED_NAMES = frozenset(entry[0] for entry in FIXED)


def _stem(object_file: str) -> str:
    stem = object_file[:-2].replace("-", "_")
    return stem.removeprefix("stm32h7xx_hal_").removeprefix("usbd_").removeprefix("arm_")


def _size(rng: random.Random, mu: float, sigma: float, low: int, high: int, align: int) -> int:
    size = int(min(max(rng.lognormvariate(mu, sigma), low), high))
    return max(align, size - size % align)


def _symbols(rng: random.Random) -> list[SymbolEntry]:
    symbols: list[SymbolEntry] = []
    taken: set[str] = set()

    def add(name: str, size: int, section: str, obj: str | None, archive: str | None) -> None:
        base, n = name, 2
        while name in taken:
            name, n = f"{base}_{n}", n + 1
        taken.add(name)
        symbols.append(SymbolEntry(name, size, section, obj, archive))

    units = [(obj, archive) for archive, objs in LIBRARIES.items() for obj in objs]
    units += [(obj, None) for obj in APPLICATION]
    for obj, archive in units:
        stem = _stem(obj)
        for _ in range(rng.randint(4, 28)):
            add(f"{stem}_{rng.choice(VERBS)}_{rng.choice(NOUNS)}", _size(rng, 4.8, 1.0, 8, 4800, 2), ".text", obj,
                archive)
        for _ in range(rng.randint(0, 6)):
            add(f"{stem}_{rng.choice(NOUNS)}_tbl", _size(rng, 4.0, 1.3, 4, 3000, 4), ".rodata", obj, archive)
        for _ in range(rng.randint(0, 3)):
            add(f"{stem}_{rng.choice(NOUNS)}_default", _size(rng, 2.8, 0.9, 4, 256, 4), ".data", obj, archive)
        for _ in range(rng.randint(0, 5)):
            add(f"s_{stem}_{rng.choice(NOUNS)}", _size(rng, 4.0, 1.4, 4, 4096, 4), ".bss", obj, archive)

    for entry in FIXED:
        add(*entry)
    return symbols


def _padded(size: int) -> int:
    return (size + 3) & ~3


# Output sections in address order: (name, load region, execution region, minimum size).
LAYOUT = [
    (".isr_vector", "FLASH", "FLASH", 0),
    (".text", "FLASH", "FLASH", 0),
    (".rodata", "FLASH", "FLASH", 0),
    (".ARM.exidx", "FLASH", "FLASH", 8),
    (".preinit_array", "FLASH", "FLASH", 0),
    (".init_array", "FLASH", "FLASH", 0),
    (".fini_array", "FLASH", "FLASH", 0),
    (".data", "FLASH", "RAM", 0),
    (".ramfunc", "FLASH", "DTCM", 0),
    (".dtcm_data", "FLASH", "DTCM", 0),
    (".bss", None, "RAM", 0),
    (".noinit", None, "RAM", 0),
    (".heap", None, "RAM", 32 * 1024),
    (".dtcm_bss", None, "DTCM", 0),
    (".stack", None, "DTCM", 16 * 1024),
    (".sram4", None, "SRAM4", 0),  # the build places it in SRAM4, a region the memory map omits
    (".boot_flags", "BOOTLOADER", "BOOTLOADER", 0),
]
REGION_START = {"FLASH": 0x0802_0000, "RAM": 0x2400_0000, "DTCM": 0x2000_0000, "SRAM4": 0x3800_0000,
                "BOOTLOADER": 0x0801_FFE0}


def _sections(symbols: list[SymbolEntry]) -> list[SectionPlacement]:
    totals: dict[str, int] = {}
    for symbol in symbols:
        totals[symbol.section] = totals.get(symbol.section, 0) + _padded(symbol.size)
    cursor = dict(REGION_START)
    sections = []
    for name, load, execution, minimum in LAYOUT:
        size = max(totals.get(name, 0), minimum)
        address = cursor[execution]
        cursor[execution] += (size + 7) & ~7
        sections.append(SectionPlacement(name, size, load, execution, address))
    return sections


def _baseline(rng: random.Random, current: list[SymbolEntry]) -> list[SymbolEntry]:
    """The build before the last changes: without the OTA work that came since,
    with some symbols smaller and some larger, and a few that were removed since."""
    new_since = {"ota_image_verify", "ota_chunk_buffer", "boot_request_flags"}
    base = []
    for symbol in current:
        if symbol.name in new_since or (symbol.object_file == "ota_update.o" and rng.random() < 0.6):
            continue
        size = symbol.size
        roll = rng.random()
        if symbol.name == "ucHeap":
            size = 80 * 1024
        elif symbol.name in FIXED_NAMES:
            pass
        elif roll < 0.05:
            size = max(2, size - rng.randint(1, max(1, size // 2)) // 2 * 2)  # grew since
        elif roll < 0.065:
            size = size + rng.randint(1, 100) * 2  # shrank since
        base.append(SymbolEntry(symbol.name, size, symbol.section, symbol.object_file, symbol.archive))
    base += [
        SymbolEntry("legacy_console_print", 1_312, ".text", "shell.o", None),
        SymbolEntry("legacy_console_buffer", 2_048, ".bss", "shell.o", None),
        SymbolEntry("sha1_process", 1_744, ".text", "sha1.o", "libmbedtls.a"),
        SymbolEntry("sha1_padding", 64, ".rodata", "sha1.o", "libmbedtls.a"),
    ]
    return base


def _model(symbols: list[SymbolEntry]) -> NormalizedBuildModel:
    return NormalizedBuildModel(memory_regions=list(REGIONS), sections=_sections(symbols), symbols=symbols,
                                target_name=TARGET, toolchain=TOOLCHAIN)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "host" / "quellmark" / "samples")
    out = parser.parse_args().out
    rng = random.Random(SEED)
    current = _symbols(rng)
    baseline = _baseline(rng, current)
    out.mkdir(parents=True, exist_ok=True)
    for name, symbols in (("demo-build.json", current), ("demo-baseline.json", baseline)):
        (out / name).write_text(dumps_build(_model(symbols)), encoding="utf-8", newline="\n")
        print(f"wrote {out / name} ({len(symbols)} symbols)")


if __name__ == "__main__":
    main()
