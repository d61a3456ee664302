"""The configuration store (configure, get_config, reset_config), the handle-pool limits and
set_worker_count: defaults, the accepted and refused bounds of every key, value conversions, the
order in which a call's keys are checked, and that a refused call changes nothing."""

import re

import pytest

import _vorrel
from conftest import DEFAULTS, INVALID_MSG, WORKER_COUNT_MSG, Index, run_python

BOOL_KEYS = {"io_uring_sqpoll", "enable_debug_log"}
DEFAULT_POOL_LIMITS = (64, 2048)


def exactly(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def baseline():
    """A non-default stored configuration, so a refused call that wrote anything shows up."""
    _vorrel.configure({"io_worker_count": 3, "buffer_size": 1024, "close_timeout_ms": 250, "enable_debug_log": True})
    return _vorrel.get_config()


@pytest.fixture
def pool_limits():
    """Restores the handle-pool limits, which nothing else resets, after the test."""
    saved = _vorrel.get_handle_pool_limits()
    yield
    _vorrel.set_handle_pool_limits(*saved)


def assert_types_match_defaults(config):
    for key, value in config.items():
        assert type(value) is (bool if key in BOOL_KEYS else int), (key, value)


# --- defaults and get_config ---------------------------------------------------------------


def test_fresh_process_starts_with_defaults_in_key_order():
    proc = run_python(
        """
        import _vorrel
        print(repr(list(_vorrel.get_config().items())))
        print(repr(_vorrel.get_handle_pool_limits()))
        """
    )
    assert proc.returncode == 0, proc.stderr
    config_line, limits_line = proc.stdout.splitlines()
    assert config_line == repr(list(DEFAULTS.items()))
    assert limits_line == repr(DEFAULT_POOL_LIMITS)


def test_get_config_builds_a_new_dict_of_exact_types():
    first = _vorrel.get_config()
    assert list(first.items()) == list(DEFAULTS.items())
    assert_types_match_defaults(first)

    first["io_worker_count"] = 99
    first.clear()
    second = _vorrel.get_config()
    assert second is not first
    assert second == DEFAULTS


# --- configure: accepted values ------------------------------------------------------------

ACCEPTED = [
    ("io_worker_count", 0),
    ("io_worker_count", 128),
    ("io_worker_limit", 8),
    ("io_worker_limit", 65536),
    ("buffer_pool_max", 1),
    ("buffer_pool_max", 2**64 - 1),
    ("buffer_size", 1),
    ("buffer_size", 2**64 - 1),
    ("close_timeout_ms", 1),
    ("close_timeout_ms", 30000),
    ("io_uring_queue_depth", 1),
    ("io_uring_queue_depth", 4096),
    ("io_uring_sqpoll", True),
    ("io_uring_sqpoll", False),
    ("enable_debug_log", True),
    ("handle_pool_max_per_key", 1),
    ("handle_pool_max_per_key", 2048),  # equal to the stored total
    ("handle_pool_max_total", 64),  # equal to the stored per-key limit
    ("handle_pool_max_total", 2**64 - 1),
]


@pytest.mark.parametrize("key, value", ACCEPTED)
def test_configure_accepts_each_bound(key, value):
    assert _vorrel.configure({key: value}) is None
    config = _vorrel.get_config()
    assert config == {**DEFAULTS, key: value}
    assert_types_match_defaults(config)


@pytest.mark.parametrize(
    "value, stored",
    [
        ("8", 8),  # a decimal str goes through int()
        (True, 1),  # bool is an int subclass
        (False, 0),
        (Index(7), 7),
        (type("MyInt", (int,), {})(12), 12),
    ],
    ids=["decimal-str", "True", "False", "__index__", "int-subclass"],
)
def test_configure_integer_conversions(value, stored):
    _vorrel.configure({"io_worker_count": value})
    config = _vorrel.get_config()
    assert config["io_worker_count"] == stored
    assert type(config["io_worker_count"]) is int


def test_configure_applies_all_keys_of_one_call_and_keeps_unnamed_ones():
    _vorrel.configure({"io_worker_count": 8, "buffer_size": 131072})
    _vorrel.configure({"close_timeout_ms": 2000, "io_uring_sqpoll": True})
    assert _vorrel.get_config() == {
        **DEFAULTS,
        "io_worker_count": 8,
        "buffer_size": 131072,
        "close_timeout_ms": 2000,
        "io_uring_sqpoll": True,
    }


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"bogus": object(), 1: 2, ("io_worker_count",): -5, "IO_WORKER_COUNT": 999, "io_worker_count ": 999},
    ],
    ids=["empty", "unrecognised-keys"],
)
def test_configure_without_recognised_keys_changes_nothing(baseline, options):
    assert _vorrel.configure(options) is None
    assert _vorrel.get_config() == baseline


@pytest.mark.parametrize(
    "options",
    [
        {"handle_pool_max_per_key": 4096, "handle_pool_max_total": 4096},
        {"handle_pool_max_total": 4096, "handle_pool_max_per_key": 4096},
    ],
    ids=["per-key-first", "total-first"],
)
def test_raising_both_handle_pool_keys_together_is_accepted(options):
    _vorrel.configure(options)
    assert _vorrel.get_config() == {**DEFAULTS, **options}


# --- configure: refused values -------------------------------------------------------------

OUT_OF_RANGE = [
    ({"io_worker_count": 129}, WORKER_COUNT_MSG),
    ({"io_worker_count": 2**32 - 1}, WORKER_COUNT_MSG),
    ({"close_timeout_ms": 0}, INVALID_MSG),
    ({"close_timeout_ms": 30001}, INVALID_MSG),
    ({"io_uring_queue_depth": 0}, INVALID_MSG),
    ({"io_worker_limit": 7}, INVALID_MSG),
    ({"io_worker_limit": 65537}, INVALID_MSG),
    ({"io_uring_queue_depth": 4097}, INVALID_MSG),
    ({"buffer_size": 0}, INVALID_MSG),
    ({"buffer_pool_max": 0}, INVALID_MSG),
    ({"handle_pool_max_per_key": 0}, INVALID_MSG),
    ({"handle_pool_max_total": 0}, INVALID_MSG),
    ({"handle_pool_max_per_key": 4096}, INVALID_MSG),  # above the stored total of 2048
    ({"handle_pool_max_total": 63}, INVALID_MSG),  # below the stored per-key limit of 64
    ({"handle_pool_max_per_key": 10, "handle_pool_max_total": 9}, INVALID_MSG),
]


@pytest.mark.parametrize("options, message", OUT_OF_RANGE, ids=lambda v: repr(v) if isinstance(v, dict) else None)
def test_configure_refuses_out_of_range_values(baseline, options, message):
    with pytest.raises(ValueError, match=exactly(message)):
        _vorrel.configure(options)
    assert _vorrel.get_config() == baseline


# Values that do not convert to the field's type: RuntimeError from the failed cast. Integers
# beyond the field's width must be refused, never truncated into an accepted value.
UNCONVERTIBLE = [
    ("io_worker_count", -1),
    ("io_worker_count", 1.5),
    ("io_worker_count", 8.0),
    ("io_worker_count", "eight"),
    ("io_worker_count", "0x10"),
    ("io_worker_count", None),
    ("io_worker_count", 2**32),  # would wrap to 0
    ("io_worker_count", 2**32 + 8),  # would wrap to 8
    ("close_timeout_ms", 2**32 + 1000),  # would wrap to 1000
    ("io_uring_queue_depth", 2**32 + 256),
    ("buffer_size", 2**64),
    ("buffer_size", -1),
    ("buffer_pool_max", 2**64 + 1),
    ("handle_pool_max_per_key", 64.0),
    ("handle_pool_max_total", [2048]),
    ("io_uring_sqpoll", 1),
    ("io_uring_sqpoll", 0),
    ("io_uring_sqpoll", "True"),
    ("io_uring_sqpoll", None),
    ("enable_debug_log", 1),
]


@pytest.mark.parametrize("key, value", UNCONVERTIBLE, ids=lambda v: repr(v)[:20])
def test_configure_refuses_values_that_do_not_convert(baseline, key, value):
    with pytest.raises(RuntimeError, match="bad_cast"):
        _vorrel.configure({key: value})
    assert _vorrel.get_config() == baseline


# Keys are visited in one fixed order (the order of get_config), whatever the dict's order, and
# io_worker_count above 128 stops the call before any later key is looked at; the other range
# checks happen only after every key converted.
ORDERED_FAILURES = [
    ({"io_worker_count": 200, "buffer_size": 0}, ValueError, WORKER_COUNT_MSG),
    ({"buffer_size": 0, "io_worker_count": 200}, ValueError, WORKER_COUNT_MSG),
    ({"buffer_size": 0, "io_worker_count": 8}, ValueError, INVALID_MSG),
    ({"buffer_size": "x", "io_worker_count": 200}, ValueError, WORKER_COUNT_MSG),
    ({"io_worker_count": 200, "handle_pool_max_per_key": "x"}, RuntimeError, "bad_cast"),
    ({"close_timeout_ms": 0, "enable_debug_log": "yes"}, RuntimeError, "bad_cast"),
    ({"handle_pool_max_per_key": 0, "io_uring_sqpoll": 1}, RuntimeError, "bad_cast"),
]


@pytest.mark.parametrize("options, error, message", ORDERED_FAILURES, ids=lambda v: repr(v) if isinstance(v, dict) else None)
def test_first_failure_follows_the_fixed_key_order(baseline, options, error, message):
    with pytest.raises(error, match=message):
        _vorrel.configure(options)
    assert _vorrel.get_config() == baseline


def test_refused_call_applies_none_of_its_valid_keys(baseline):
    """The valid keys come before and after the bad one in the key order; none may stick."""
    with pytest.raises(ValueError, match=exactly(INVALID_MSG)):
        _vorrel.configure(
            {
                "handle_pool_max_per_key": 10,
                "io_worker_count": 64,
                "buffer_pool_max": 7,
                "close_timeout_ms": 0,
                "io_uring_queue_depth": 8,
                "io_uring_sqpoll": True,
            }
        )
    assert _vorrel.get_config() == baseline


class LookupFails(Exception):
    pass


class FailingLookup(dict):
    """A dict whose item lookup raises for one key."""

    def __getitem__(self, key):
        if key == "buffer_size":
            raise LookupFails(key)
        return super().__getitem__(key)


class CollidingKey:
    """Hashes like "buffer_size" and raises when compared, so a membership test for that key fails."""

    def __hash__(self):
        return hash("buffer_size")

    def __eq__(self, other):
        raise LookupFails("compared")


@pytest.mark.parametrize(
    "make_options",
    [
        lambda: FailingLookup(io_worker_count=64, buffer_size=1, close_timeout_ms=9),
        lambda: {"io_worker_count": 64, CollidingKey(): 1, "close_timeout_ms": 9},
    ],
    ids=["item-lookup-raises", "membership-test-raises"],
)
def test_error_raised_while_reading_the_dict_propagates_and_changes_nothing(baseline, make_options):
    options = make_options()
    with pytest.raises(LookupFails):
        _vorrel.configure(options)
    assert _vorrel.get_config() == baseline


def test_dict_subclass_values_are_applied():
    class Options(dict):
        pass

    _vorrel.configure(Options(io_worker_count=5, io_uring_queue_depth=32))
    assert _vorrel.get_config() == {**DEFAULTS, "io_worker_count": 5, "io_uring_queue_depth": 32}


# --- reset_config ----------------------------------------------------------------------------


def test_reset_config_restores_every_default_and_leaves_pool_limits(pool_limits):
    changed = {
        "handle_pool_max_per_key": 1,
        "handle_pool_max_total": 2,
        "io_worker_count": 128,
        "io_worker_limit": 9,
        "buffer_pool_max": 3,
        "buffer_size": 4,
        "close_timeout_ms": 5,
        "io_uring_queue_depth": 6,
        "io_uring_sqpoll": True,
        "enable_debug_log": True,
    }
    _vorrel.configure(changed)
    _vorrel.set_handle_pool_limits(7, 8)
    assert _vorrel.get_config() == changed

    assert _vorrel.reset_config() is None
    assert list(_vorrel.get_config().items()) == list(DEFAULTS.items())
    assert _vorrel.get_handle_pool_limits() == (7, 8)


# --- handle-pool limits ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, stored",
    [
        ((100, 10), (100, 10)),  # no ordering between the two is required
        ((1, 1), (1, 1)),
        ((2**31, 2**31), (2**31, 2**31)),  # the largest accepted value
        ((True, Index(9)), (1, 9)),
    ],
)
def test_set_handle_pool_limits_accepts(pool_limits, args, stored):
    assert _vorrel.set_handle_pool_limits(*args) is None
    limits = _vorrel.get_handle_pool_limits()
    assert limits == stored
    assert type(limits) is tuple and all(type(v) is int for v in limits)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 2**40), "handle pool limits must be > 0"),  # the zero check comes first
        ((2**40, 0), "handle pool limits must be > 0"),
        ((0, 0), "handle pool limits must be > 0"),
        ((2**31 + 1, 1), "handle pool limits are too large"),
        ((1, 2**31 + 1), "handle pool limits are too large"),
        ((2**64 - 1, 2**64 - 1), "handle pool limits are too large"),
    ],
)
def test_set_handle_pool_limits_refuses_and_keeps_the_pair(pool_limits, args, message):
    _vorrel.set_handle_pool_limits(5, 6)
    with pytest.raises(ValueError, match=exactly(message)):
        _vorrel.set_handle_pool_limits(*args)
    assert _vorrel.get_handle_pool_limits() == (5, 6)


def test_handle_pool_limits_and_config_keys_are_independent(pool_limits):
    _vorrel.set_handle_pool_limits(100, 10)
    assert _vorrel.get_config() == DEFAULTS

    _vorrel.configure({"handle_pool_max_per_key": 3, "handle_pool_max_total": 4})
    assert _vorrel.get_handle_pool_limits() == (100, 10)
    assert _vorrel.get_config() == {**DEFAULTS, "handle_pool_max_per_key": 3, "handle_pool_max_total": 4}


# --- set_worker_count ------------------------------------------------------------------------


@pytest.mark.parametrize("count", [0, 1, 128])
def test_set_worker_count_sets_io_worker_count(baseline, count):
    assert _vorrel.set_worker_count(count) is None
    assert _vorrel.get_config() == {**baseline, "io_worker_count": count}


def test_worker_count_survives_configure_and_is_cleared_by_reset():
    _vorrel.set_worker_count(6)
    _vorrel.configure({})
    _vorrel.configure({"buffer_size": 512})
    assert _vorrel.get_config()["io_worker_count"] == 6

    with pytest.raises(ValueError):
        _vorrel.configure({"io_worker_count": 2, "buffer_size": 0})
    assert _vorrel.get_config()["io_worker_count"] == 6

    _vorrel.configure({"io_worker_count": 2})
    assert _vorrel.get_config()["io_worker_count"] == 2

    _vorrel.set_worker_count(9)
    _vorrel.reset_config()
    assert _vorrel.get_config() == DEFAULTS


@pytest.mark.parametrize("count", [129, 2**32 - 1])
def test_set_worker_count_refuses_above_128(baseline, count):
    with pytest.raises(RuntimeError, match=exactly("worker count must be 0 (auto) or 1-128")):
        _vorrel.set_worker_count(count)
    assert _vorrel.get_config() == baseline
