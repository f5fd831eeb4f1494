"""The type information shipped with the packages matches what they export."""

import ast
import importlib
import inspect
import pathlib
import re

import pytest

import tavrel
import tavrel_mod


def stub_tree():
    """The installed stub of the extension, which lies beside it."""
    path = pathlib.Path(tavrel_mod.__file__).with_name("tavrel_mod.pyi")
    assert path.is_file(), f"no stub installed at {path}"
    return ast.parse(path.read_text())


def bound_parameters(method):
    """(name, default or None) of each parameter after self, from pybind11's signature line."""
    line = method.__doc__.splitlines()[0]
    listed = re.fullmatch(rf"{method.__name__}\(self: tavrel_mod\.Tavrel(?:, (.*))?\) -> .*", line)
    assert listed, line
    parameters = []
    for text in filter(None, (listed.group(1) or "").split(", ")):
        name, _, default = text.partition(" = ")
        parameters.append((name.split(":")[0], default or None))
    return parameters


def stub_parameters(function):
    """(name, default or None, positional-only) of each parameter after self."""
    args = function.args
    both = args.posonlyargs + args.args
    defaults = [None] * (len(both) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    only = len(args.posonlyargs)
    return [(a.arg, d, i < only) for i, (a, d) in enumerate(zip(both, defaults))][1:]


def test_extension_stub_names_the_module_and_class_members():
    tree = stub_tree()
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    functions = [node.name for node in tree.body if isinstance(node, ast.FunctionDef)]
    constants = [node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)]
    assert all(isinstance(getattr(tavrel_mod, name), int) for name in constants)
    assert sorted([*classes, *functions, *constants]) == sorted(
        name for name in dir(tavrel_mod) if not name.startswith("_"))
    methods = {node.name: node for node in classes["Tavrel"].body if isinstance(node, ast.FunctionDef)}
    exported = {name for name in dir(tavrel_mod.Tavrel) if not name.startswith("_")} | {"__init__"}
    assert set(methods) == exported


@pytest.mark.parametrize("name", ["__init__", "load_embed", "load_weights", "inference", "generate",
                                  "generate_batch", "seed"])
def test_extension_stub_signatures_match_the_binding(name):
    tavrel_class = next(node for node in stub_tree().body
                        if isinstance(node, ast.ClassDef) and node.name == "Tavrel")
    stub = {node.name: node for node in ast.walk(tavrel_class) if isinstance(node, ast.FunctionDef)}
    bound = bound_parameters(getattr(tavrel_mod.Tavrel, name))
    stubbed = stub_parameters(stub[name])
    assert len(stubbed) == len(bound), f"{name}: {stubbed} against {bound}"
    for (bound_name, bound_default), (stub_name, stub_default, positional_only) in zip(bound, stubbed):
        # pybind11 names unnamed arguments arg0, arg1, ...: those take no keywords.
        unnamed = re.fullmatch(r"arg\d+", bound_name) is not None
        assert positional_only == unnamed, f"{name}({stub_name})"
        if not unnamed:
            assert stub_name == bound_name, name
        assert stub_default == bound_default, f"{name}({stub_name})"


MODULES = ["tavrel", "tavrel.audio", "tavrel.modelfile", "tavrel.synthesis.streaming", "tavrel.cli",
           "tavrel.vocoder", "tavrel.synthesis.settings", "tavrel.files", "tavrel.reference"]


def test_the_package_is_marked_typed():
    assert (pathlib.Path(tavrel.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("module_name", MODULES)
def test_every_exported_function_is_fully_annotated(module_name):
    module = importlib.import_module(module_name)
    for name in module.__all__:
        value = getattr(module, name)  # fails for a name that is not there
        if inspect.isfunction(value):
            signature = inspect.signature(value)
            unannotated = [p for p, v in signature.parameters.items() if v.annotation is v.empty]
            assert not unannotated, f"{module_name}.{name}: {unannotated}"
            assert signature.return_annotation is not signature.empty, f"{module_name}.{name}"
