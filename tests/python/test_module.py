"""Import, enumerations, Options and build flags of the extension module."""
import enum

import numpy as np
import pytest

import tarvopy
from tarvopy import _tarvopy as m

ENUMS = {
    "Backend": ["CPU_CHOLMOD", "CPU_MKL", "GPU_CUDSS"],
    "SeparatorMethod": ["AUTO", "QUOTIENT", "DIRECT_METIS"],
    "LocalMethod": ["AMD", "METIS", "NONE"],
    "PatchMethod": ["LLOYD", "METIS", "GREEDY"],
    "LloydSeedMethod": ["RANDOM", "MORTON", "FPS"],
}

DEFAULTS = [
    ("nd_levels", 9),
    ("patch_size", 512),
    ("separator_method", m.SeparatorMethod.QUOTIENT),
    ("direct_separator_max_level", -1),
    ("direct_separator_min_nodes", -1),
    ("compute_etree", False),
    ("use_gpu", True),
    ("local_method", m.LocalMethod.AMD),
    ("patch_method", m.PatchMethod.GREEDY),
    ("lloyd_iters", 2),
    ("lloyd_seed", 42),
    ("lloyd_seed_method", m.LloydSeedMethod.RANDOM),
]


def test_module_identity_and_flags():
    assert m.__doc__ == "Low-level Tarvo bindings (ordering + SPD direct solvers)"
    assert m.__name__ == "tarvopy._tarvopy" or m.__name__ == "_tarvopy"
    for flag in ("HAS_CUDSS", "HAS_CHOLMOD", "HAS_MKL", "HAS_CUDA"):
        assert getattr(m, flag) is True
    # the package re-exports the module's names, the private solver classes too
    for name in vars(m):
        if not name.startswith("__"):
            assert getattr(tarvopy, name) is getattr(m, name)


def test_module_attributes_in_creation_order():
    assert [k for k in vars(m) if not k.startswith("__")] == [
        *ENUMS, "Options", "compute_ordering", "HAS_CUDSS", "HAS_CHOLMOD", "HAS_MKL",
        "HAS_CUDA", "_SolverD", "_SolverF",
    ]


def test_classes_and_members_carry_no_docstrings():
    for name in ENUMS:
        cls = getattr(m, name)
        assert cls.__doc__ is None, name
        assert all(e.__doc__ is None for e in cls), name
    assert m.Options.__doc__ is None


def test_options_property_types_follow_the_fields():
    for field, value in DEFAULTS:
        t = type(value)
        name = f"{t.__module__}.{t.__name__}" if isinstance(value, enum.Enum) else t.__name__
        prop = vars(m.Options)[field]
        assert prop.fget.__doc__ == f"(self) -> {name}", field
        assert prop.fset.__doc__ == f"(self, arg: {name}, /) -> None", field


@pytest.mark.parametrize("name,members", ENUMS.items())
def test_enumerations_are_plain_enums_with_values(name, members):
    cls = getattr(m, name)
    assert issubclass(cls, enum.Enum) and not issubclass(cls, int)
    assert [e.name for e in cls] == members
    assert [e.value for e in cls] == [0, 1, 2]
    assert cls[members[2]] != 2  # a member never equals its integer value


def test_same_value_members_of_different_enums_are_distinct():
    assert m.LocalMethod.METIS is not m.PatchMethod.METIS
    assert m.LocalMethod.METIS != m.PatchMethod.METIS
    assert m.LocalMethod.METIS.value == m.PatchMethod.METIS.value == 1


def test_options_defaults_in_field_order():
    o = m.Options()
    for field, value in DEFAULTS:
        got = getattr(o, field)
        assert got == value and type(got) is type(value), field


def test_options_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        m.Options(9)
    with pytest.raises(TypeError):
        m.Options(nd_levels=3)


@pytest.mark.parametrize(
    "field,value,stored",
    [
        ("patch_method", 1, m.PatchMethod.METIS),
        ("patch_method", m.PatchMethod.LLOYD, m.PatchMethod.LLOYD),
        ("separator_method", 2, m.SeparatorMethod.DIRECT_METIS),
        ("compute_etree", True, True),
        ("use_gpu", False, False),
        ("nd_levels", 2147483647, 2147483647),
        ("nd_levels", -5, -5),  # limits are not checked by the setter
        ("patch_size", np.int32(64), 64),
        ("lloyd_seed", -2147483648, -2147483648),
    ],
)
def test_options_setters_store_converted_values(field, value, stored):
    o = m.Options()
    setattr(o, field, value)
    got = getattr(o, field)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize(
    "field,value",
    [
        ("patch_method", 5),
        ("patch_method", m.LocalMethod.METIS),
        ("patch_method", None),
        ("local_method", "AMD"),
        ("compute_etree", 1),
        ("use_gpu", None),
        ("nd_levels", 2147483648),
        ("nd_levels", 3.0),
        ("nd_levels", None),
        ("patch_size", "512"),
    ],
)
def test_options_setters_reject_values_that_do_not_convert(field, value):
    o = m.Options()
    before = getattr(o, field)
    with pytest.raises(TypeError):
        setattr(o, field, value)
    assert getattr(o, field) == before


def test_options_objects_are_independent():
    a, b = m.Options(), m.Options()
    a.nd_levels = 3
    assert b.nd_levels == 9
