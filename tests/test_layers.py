"""The native sources' folders form layers: their includes between folders never go round in a
circle, and the lowest two (core, the ring) include nothing of the interpreter."""

import pathlib
import re

import pytest

NATIVE = pathlib.Path(__file__).resolve().parent.parent / "src" / "native"
PROJECT_INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)
INTERPRETER_INCLUDE = re.compile(r'^\s*#\s*include\s+[<"](nanobind/|Python\.h)', re.MULTILINE)


def sources(folder=None):
    root = NATIVE / folder if folder else NATIVE
    return sorted(p for p in root.rglob("*") if p.suffix in (".h", ".cpp"))


def folder_graph():
    """{folder: {folders it includes from}}, from the project's own `#include "folder/..."` lines."""
    graph = {}
    for path in sources():
        folder = path.relative_to(NATIVE).parts[0]
        used = graph.setdefault(folder, set())
        used.update(f for f in PROJECT_INCLUDE.findall(path.read_text()) if f != folder)
    return graph


def find_cycle(graph):
    """One cycle of `graph` as a list of folders (first == last), or None."""
    state = {}  # folder -> "visiting" | "done"
    path = []

    def visit(node):
        state[node] = "visiting"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "visiting":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state and (cycle := visit(nxt)):
                return cycle
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state and (cycle := visit(node)):
            return cycle
    return None


@pytest.mark.parametrize(
    "graph, has_cycle",
    [
        ({"a": {"b"}, "b": {"c"}, "c": set()}, False),
        ({"a": {"b", "c"}, "b": {"c"}, "c": set()}, False),
        ({"a": {"b"}, "b": {"a"}}, True),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, True),
        ({"a": set(), "b": {"c"}, "c": {"d"}, "d": {"b"}}, True),
    ],
)
def test_find_cycle(graph, has_cycle):
    cycle = find_cycle(graph)
    assert (cycle is not None) == has_cycle
    if cycle:
        assert cycle[0] == cycle[-1]
        assert all(b in graph[a] for a, b in zip(cycle, cycle[1:]))


def test_includes_between_folders_have_no_cycle():
    graph = folder_graph()
    assert len(graph) > 1 and any(graph.values()), "no folders or includes found under src/native"
    cycle = find_cycle(graph)
    assert cycle is None, "include cycle between folders: " + " -> ".join(cycle)


@pytest.mark.parametrize("folder", ["core", "uring"])
def test_lower_layers_know_nothing_of_the_interpreter(folder):
    offenders = [p.name for p in sources(folder) if INTERPRETER_INCLUDE.search(p.read_text())]
    assert offenders == []
