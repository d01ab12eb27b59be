"""Worst-case stack on a generated call graph (default 100,000 functions).

    .venv/bin/python bench/stack_bench.py [FUNCTIONS] [ROUNDS]

Writes one .su and one .ci file per unit of 100 functions (as GCC's
-fstack-usage -fcallgraph-info=su would) and an image description with a
symbol per function, then times, best of ROUNDS:

1. reading every stack file (the native scanners and the records);
2. the analysis: matching the files with the image, resolving calls, the
   strongly connected components and every function's worst case, and the
   roots (1,000 task roots and 60 vector-table handlers);
3. of that, the graph alone (components and every function's worst case)
   with the roots' paths and reasons; then with every function as a root.

The graph: each function calls up to four functions of later units (so the
deepest paths run through hundreds of frames), 1 % call back into an earlier
unit (cycles, some spanning thousands of functions), 0.5 % make an indirect
call, 0.5 % have a dynamic frame, and 1 % call a library function with no
frame. Nothing here is pass/fail.
"""

from __future__ import annotations

import gc
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

from quellmark import stack
from quellmark.toolchains.elf import ElfFunction, ElfImage, ElfSection

UNIT = 100
LIBRARY = [f"lib_{i}" for i in range(50)]


def generate(directory: Path, n: int, seed: int = 24) -> ElfImage:
    rng = random.Random(seed)
    units = (n + UNIT - 1) // UNIT
    functions = []
    for u in range(units):
        su, ci = [], [f'graph: {{ title: "src/u{u}.c"']
        for i in range(u * UNIT, min(n, (u + 1) * UNIT)):
            name = f"f{i}"
            frame = rng.choice([0, 8, 16, 24, 32, 48, 64, 128])
            qualifier = "dynamic" if rng.random() < 0.005 else "static"
            line = 10 + 5 * (i - u * UNIT)
            su.append(f"src/u{u}.c:{line}:5:{name}\t{frame}\t{qualifier}")
            ci.append(f'node: {{ title: "{name}" label: "{name}\\nsrc/u{u}.c:{line}:5\\n{frame} bytes ({qualifier})" }}')
            later = range((u + 1) * UNIT, n)
            for callee in sorted(rng.sample(later, min(len(later), rng.randint(0, 4)))):
                ci.append(f'edge: {{ sourcename: "{name}" targetname: "f{callee}" label: "src/u{u}.c:{line + 1}:3" }}')
            if u > 0 and rng.random() < 0.01:
                ci.append(f'edge: {{ sourcename: "{name}" targetname: "f{rng.randrange(u * UNIT)}" }}')
            if rng.random() < 0.005:
                ci.append(f'edge: {{ sourcename: "{name}" targetname: "__indirect_call" }}')
            if rng.random() < 0.01:
                ci.append(f'edge: {{ sourcename: "{name}" targetname: "{rng.choice(LIBRARY)}" }}')
            functions.append(ElfFunction(name, None, 0x0800_0000 + 64 * i, 64, False, None))
        ci.append("}")
        (directory / f"u{u}.su").write_text("\n".join(su) + "\n")
        (directory / f"u{u}.ci").write_text("\n".join(ci) + "\n")
    base = 0x0800_0000 + 64 * n
    functions += [ElfFunction(name, None, base + 64 * k, 32, False, None) for k, name in enumerate(LIBRARY)]
    vectors = [0x2000_4000, 0x0800_0000 | 1] + [(0x0800_0000 + 64 * rng.randrange(n)) | 1 for _ in range(60)]
    table = b"".join(v.to_bytes(4, "little") for v in vectors)
    return ElfImage(source="generated.elf", data=table, machine=40, big_endian=False, entry=0x0800_0000,
                    sections=[ElfSection(0, "", 0, 0, 0, 0, 0), ElfSection(1, ".isr_vector", 1, 2, 0, 0, len(table))],
                    functions=functions, absolute={"_Min_Stack_Size": 4096}, arm_attributes={10: 6},
                    has_symbols=True)


def best(fn, rounds: int) -> tuple[float, float, object]:
    times, result = [], None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), max(times), result


def main() -> None:
    gc.disable()  # as the command line runs
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    directory = Path(tempfile.mkdtemp(prefix="stack-bench-"))
    try:
        image = generate(directory, n)
        size = sum(p.stat().st_size for p in directory.iterdir())
        tasks = [f"f{i}" for i in range(0, n, max(1, n // 1000))]
        read = best(lambda: stack.read_dirs([str(directory)]), rounds)
        files = read[2]
        analysed = best(lambda: stack.analyse(files, image, roots=tasks), rounds)
        result = analysed[2]
        nodes = {}

        root_keys = [r.name for r in result.roots]

        def graph_and_roots():
            # The nodes as analyse builds them: the components, every
            # function's worst case, then each root's path and reasons.
            graph = stack._Graph(nodes)
            return [graph.root(key, "task", []) for key in root_keys]

        def graph_only():
            graph = stack._Graph(nodes)
            return [graph.root(key, "task", []) for key in graph.keys]

        # Rebuild the resolved nodes once (analyse keeps them private): every
        # function with its callees, in the same shape.
        for g in files.ci[str(directory)]:
            for node in g.nodes:
                if not node.ellipse and node.title != stack.INDIRECT:
                    nodes[node.title] = stack._Node(node.title, node.title, node.frame, node.qualifier, None)
        for name in LIBRARY:
            nodes[name] = stack._Node(name, name, None, None, None)
        for g in files.ci[str(directory)]:
            for caller, callee in g.edges:
                if callee == stack.INDIRECT:
                    nodes[caller].indirect = True
                elif callee not in nodes[caller].callees:
                    nodes[caller].callees.append(callee)
        solved = best(graph_and_roots, rounds)
        every = best(graph_only, rounds)
        edges = sum(len(v.callees) for v in nodes.values())
        unbounded = sum(not r.bounded for r in result.roots)
        deepest = max(result.roots, key=lambda r: r.worst_case)
        print(f"{n} functions, {edges} calls, {len(files.su[str(directory)])} .su lines, "
              f"{size / 1e6:.1f} MB of stack files in {2 * len(files.ci[str(directory)])} files")
        print(f"read .su and .ci files        best {read[0]:.3f} s  (worst {read[1]:.3f} s)")
        print(f"analyse, {len(result.roots)} roots          best {analysed[0]:.3f} s  (worst {analysed[1]:.3f} s)"
              f"  {unbounded} unbounded; deepest {deepest.worst_case} B over {len(deepest.path)} frames")
        print(f"of which graph + the roots    best {solved[0]:.3f} s  (worst {solved[1]:.3f} s)")
        print(f"graph + every function a root best {every[0]:.3f} s  (worst {every[1]:.3f} s)")
        print(f"rounds: {rounds}")
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
