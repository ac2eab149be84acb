"""Each signature of the C++ part is written once in C++ (its docstrings' text
signatures, which inspect reads) and once in _speedups.pyi: the two must agree on every
public type, its bases, its methods and attributes, and every parameter. (The Python
twins are held to the C++ types' interface by test_twins_interface.py.)"""

import ast
import inspect
from pathlib import Path

import pytest

from quendrilax_tools import implementation

pytestmark = pytest.mark.skipif(implementation.IMPLEMENTATION != "cpp",
                                reason="the C++ part is not in use with QUENDRILAX_IMPL=python")

STUB = Path(__file__).resolve().parent.parent / "python" / "quendrilax_tools" / "_speedups.pyi"
MODULE_TYPES = {name: getattr(implementation, name) for name in implementation.__all__
                if isinstance(getattr(implementation, name), type)}


def stub_classes():
    """{class name: ClassDef} of the stub."""
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


STUB_CLASSES = stub_classes()


def stub_members(node):
    """{public name: "method" or "attribute"} of a stub class (properties are attributes)."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.AnnAssign):
            members[item.target.id] = "attribute"
        elif isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
            properties = any(isinstance(d, ast.Name) and d.id == "property"
                             for d in item.decorator_list)
            members[item.name] = "attribute" if properties else "method"
    return members


def stub_parameters(function, drop_self):
    """[(name, kind, default)] of a stub function; a default as its literal."""
    args = function.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    parameters = [(a.arg, kind, default) for (a, kind), default in zip(positional, defaults)]
    parameters += [(a.arg, inspect.Parameter.KEYWORD_ONLY,
                    inspect.Parameter.empty if d is None else ast.literal_eval(d))
                   for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return parameters[1:] if drop_self else parameters


def runtime_parameters(callable_, drop_self):
    """[(name, kind, default)] of the text signature that a C++ docstring gives."""
    parameters = [(p.name, p.kind, p.default)
                  for p in inspect.signature(callable_).parameters.values()]
    return parameters[1:] if drop_self else parameters


def stub_function(class_name, name):
    return next((item for item in STUB_CLASSES[class_name].body
                 if isinstance(item, ast.FunctionDef) and item.name == name), None)


def test_the_stub_has_every_type_of_the_module_and_no_other():
    assert set(STUB_CLASSES) == set(MODULE_TYPES)


@pytest.mark.parametrize("name", sorted(MODULE_TYPES))
def test_bases_methods_and_attributes(name):
    cls = MODULE_TYPES[name]
    node = STUB_CLASSES[name]
    assert [base.__name__ for base in cls.__bases__ if base is not object] == \
        [base.id for base in node.bases]
    runtime = {member: "method" if inspect.ismethoddescriptor(value) and callable(value)
               else "attribute"
               for member, value in vars(cls).items() if not member.startswith("_")}
    assert runtime == stub_members(node)
    # Only a type that is called (a search's callback) says how in the stub.
    assert ("__call__" in vars(cls)) == (stub_function(name, "__call__") is not None)


CONSTRUCTORS = sorted(MODULE_TYPES)
METHODS = sorted((name, member) for name, cls in MODULE_TYPES.items()
                 for member, value in vars(cls).items()
                 if not member.startswith("_") and inspect.ismethoddescriptor(value)
                 and callable(value))


@pytest.mark.parametrize("name", CONSTRUCTORS)
def test_constructor_parameters(name):
    init = stub_function(name, "__init__")
    stub = stub_parameters(init, drop_self=True) if init is not None else []
    assert runtime_parameters(MODULE_TYPES[name], drop_self=False) == stub


@pytest.mark.parametrize("name, method", METHODS, ids=[f"{n}.{m}" for n, m in METHODS])
def test_method_parameters(name, method):
    """Parameters after self: a method's self is positional only in C, whatever the stub
    says of it."""
    function = stub_function(name, method)
    assert runtime_parameters(getattr(MODULE_TYPES[name], method), drop_self=True) == \
        stub_parameters(function, drop_self=True)
