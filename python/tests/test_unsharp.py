"""The module against the C library's own results, the unsharp command's
bytes, and the array layouts and errors a caller meets."""
import multiprocessing
import os
import pathlib
import pickle
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import unsharp


def picture(shape, seed=1):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


def smooth(height, width, seed=2):
    y, x = np.mgrid[0:height, 0:width]
    noise = np.random.default_rng(seed).integers(-3, 4, (height, width, 3))
    base = np.stack([(x * 37) // width + (y * 53) // height + 60 + 20 * c for c in range(3)], axis=-1)
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)  # one blank, then the pixels
    return np.frombuffer(data, np.uint8, offset=header.end()).reshape(int(header[2]), int(header[1]), 3)


def write_ppm(path, a):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (a.shape[1], a.shape[0]) + a.tobytes())


@pytest.mark.skipif(not os.environ.get("UNSHARP_PROGRAM"), reason="UNSHARP_PROGRAM names no unsharp command")
@pytest.mark.parametrize("args, call", [
    (["--radius", "5", "--amount", "80", "--threshold", "2"], lambda a: unsharp.sharpen(a, 5, 80, 2)),
    (["--radius", "0.3", "--amount", "500"], lambda a: unsharp.sharpen(a, 0.3, 500)),
    (["--radius", "40", "--blur-only"], lambda a: unsharp.blur(a, 40)),
    (["--radius", "300", "--precise"], lambda a: unsharp.sharpen(a, 300, precise=True)),
])
def test_same_bytes_as_the_command(tmp_path, args, call):
    a = smooth(97, 131)
    write_ppm(tmp_path / "in.ppm", a)
    subprocess.run([os.environ["UNSHARP_PROGRAM"], *args, str(tmp_path / "in.ppm"), str(tmp_path / "out.ppm")],
                   check=True)
    assert np.array_equal(call(a), read_ppm(tmp_path / "out.ppm"))


def test_each_channel_alone_and_the_fourth_kept():
    rgb = smooth(120, 90)
    sharpened = unsharp.sharpen(rgb, 7, 150, 1)
    for c in range(3):
        assert np.array_equal(unsharp.sharpen(np.ascontiguousarray(rgb[:, :, c]), 7, 150, 1), sharpened[:, :, c])
        assert np.array_equal(unsharp.sharpen(rgb[:, :, c:c + 1], 7, 150, 1)[:, :, 0], sharpened[:, :, c])
    alpha = picture((120, 90), seed=5)
    rgba = np.dstack([rgb, alpha])
    out = unsharp.sharpen(rgba, 7, 150, 1)
    assert np.array_equal(out[:, :, :3], sharpened)
    assert np.array_equal(out[:, :, 3], alpha)
    assert np.array_equal(unsharp.blur(rgba, 7)[:, :, :3], unsharp.blur(rgb, 7))


@pytest.mark.parametrize("view", [
    lambda a: a[::2, ::3],          # steps in both directions
    lambda a: a[::-1, ::-1],        # negative strides
    lambda a: a.transpose(1, 0, 2),  # columns as rows
    lambda a: np.asfortranarray(a),
    lambda a: a[10:50, 20:70],      # a window of a larger picture: rows longer than the pixels
])
def test_any_strides_give_the_packed_result(view):
    a = picture((101, 203, 3))
    v = view(a)
    expected = unsharp.sharpen(np.ascontiguousarray(v), 4, 90)
    before = a.copy()
    assert np.array_equal(unsharp.sharpen(v, 4, 90), expected)
    assert np.array_equal(a, before), "the input was changed"
    out = np.zeros_like(v)
    assert unsharp.sharpen(v, 4, 90, out=out) is out
    assert np.array_equal(out, expected)
    # In place, through the view: only its pixels change.
    w = view(a)
    assert unsharp.sharpen(w, 4, 90, out=w) is w
    assert np.array_equal(w, expected)
    mask = np.ones(a.shape, bool)
    mask[...] = False
    view(mask.view(np.uint8))[...] = 1
    assert np.array_equal(a[~mask], before[~mask])


@pytest.mark.parametrize("make", [
    lambda line: line[np.newaxis, :],          # one row whose stride numpy gives as 0
    lambda line: line[:, np.newaxis],          # one column
    lambda line: line[np.newaxis, :, np.newaxis],
    lambda line: np.tile(line, (3, 1))[1:2],   # one row of a larger picture
])
def test_lines_of_one_pixel_across(make):
    line = picture((500,))
    a = make(line)
    expected = unsharp.blur(np.ascontiguousarray(a).copy(order="C"), 7)
    assert np.array_equal(unsharp.blur(a, 7), expected)
    out = np.zeros_like(a)
    assert np.array_equal(unsharp.blur(a, 7, out=out), expected)
    b = a.copy()
    assert np.array_equal(unsharp.blur(b, 7, out=b), expected)


def test_a_window_is_filtered_where_it_lies():
    a = picture((80, 80, 3))
    window = a[5:70, 3:77]
    assert np.shares_memory(unsharp.blur(window, 3, out=window), a)


def test_threads_and_precise():
    a = smooth(64, 3000)
    one = unsharp.blur(a, 512, threads=1)
    assert np.array_equal(unsharp.blur(a, 512, threads=0), one)
    assert np.array_equal(unsharp.blur(a, 512, threads=7), one)
    precise = unsharp.blur(a, 512, precise=True)
    assert np.array_equal(unsharp.blur(a, 512, precise=True, threads=1), precise)
    assert np.abs(precise.astype(int) - one.astype(int)).max() >= 2


def test_calls_from_several_threads_at_once():
    pictures = [picture((300, 400, 3), seed=s) for s in range(6)]
    expected = [unsharp.sharpen(p, 9) for p in pictures]
    results = [None] * len(pictures)

    def work(i):
        results[i] = unsharp.sharpen(pictures[i], 9)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(pictures))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, e) for r, e in zip(results, expected))


def test_empty_pictures():
    for shape in [(0, 5), (5, 0, 3), (0, 0, 4)]:
        a = np.zeros(shape, np.uint8)
        assert unsharp.sharpen(a).shape == shape


@pytest.mark.parametrize("call, message", [
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.float64)), "dtype uint8, uint16 or float32, got float64"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), ">u2")), "in the machine's byte order, got >u2"),
    (lambda: unsharp.blur(np.zeros((4, 4), np.uint16), 2, out=np.zeros((4, 4), np.float32)),
     "out: expected dtype uint16, got float32"),
    (lambda: unsharp.sharpen(np.zeros((4, 4, 2), np.uint8)), r"got \(4, 4, 2\)"),
    (lambda: unsharp.sharpen(np.zeros(16, np.uint8)), r"got \(16,\)"),
    (lambda: unsharp.sharpen(np.zeros((4, 4, 3, 1), np.uint8)), r"got \(4, 4, 3, 1\)"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), radius=float("nan")), "radius: expected a finite"),
    (lambda: unsharp.blur(np.zeros((4, 4), np.uint8), float("inf")), "radius"),
    (lambda: unsharp.blur(np.zeros((4, 4), np.uint8), 1e39), "radius: .* 32-bit float, got 1e\\+39"),
    (lambda: unsharp.blur(np.zeros((4, 4), np.uint16), 1e12), "radius: 1e\\+12 is above 10000, the widest the precise"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.float32), 10001), "radius: 10001 is above 10000"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), 3e38, precise=True), "radius: 3e\\+38 is above 10000"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), amount=2**31), "amount: 2147483648 is outside"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), threshold=-2**31 - 1), "threshold"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), threads=-1), "threads: expected 0"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), threads=5000), "threads"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), out=np.zeros((4, 5), np.uint8)), r"out: expected shape \(4, 4\)"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), out=np.zeros((4, 4), np.int16)), "out: expected an array of dtype"),
])
def test_bad_arguments_are_value_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_float_picture_with_a_sample_not_finite_is_refused_untouched():
    picture = np.full((300, 400, 3), 0.5, np.float32)
    picture[250, 7, 2] = np.inf
    picture[120, 399, 1] = np.nan
    before = picture.copy()
    with pytest.raises(ValueError, match="row 120, column 399, channel 1 is NaN"):
        unsharp.sharpen(picture, 3, out=picture)
    assert np.array_equal(picture, before, equal_nan=True)
    picture[120, 399, 1] = 0.5
    with pytest.raises(ValueError, match="row 250, column 7, channel 2 is \\+inf"):
        unsharp.blur(picture, 3)


@pytest.mark.parametrize("call, message", [
    (lambda: unsharp.sharpen([[1, 2], [3, 4]]), "^array: expected a numpy array, got list$"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), out=[0] * 16), "^out: expected a numpy array, got list$"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), radius="5"), "^radius: expected a number, got str$"),
    (lambda: unsharp.sharpen(np.zeros((4, 4), np.uint8), amount=2.5), "^amount: expected an integer, got float$"),
    (lambda: unsharp.blur(np.zeros((4, 4), np.uint8), 2, threads=None), "^threads: expected an integer, got NoneType$"),
])
def test_wrong_types_are_short_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_signatures_help_and_version():
    import importlib.metadata
    import inspect
    import pydoc
    assert list(inspect.signature(unsharp.sharpen).parameters) == [
        "array", "radius", "amount", "threshold", "precise", "threads", "out"]
    assert inspect.signature(unsharp.blur).parameters["out"].default is None
    text = pydoc.render_doc(unsharp.sharpen)
    assert "out=None" in text and "object" not in text
    assert unsharp.__version__ == "%d.%d.%d" % tuple(map(int, unsharp.__version__.split(".")))
    # The metadata installed beside this module (another copy elsewhere on
    # the path may be older); the build tree's module carries none.
    here = pathlib.Path(unsharp.__file__).resolve().parent.parent
    installed = [d.version for d in importlib.metadata.distributions(path=[str(here)])
                 if d.metadata["Name"] == "unsharp"]
    assert installed in ([], [unsharp.__version__])


def test_arrays_that_came_through_pickle():
    # Their dtype equals uint8 without being numpy's own object for it.
    a = picture((40, 50, 3))
    again = pickle.loads(pickle.dumps(a))
    assert np.array_equal(unsharp.sharpen(again, 3), unsharp.sharpen(a, 3))
    out = pickle.loads(pickle.dumps(np.zeros_like(a)))
    assert unsharp.blur(again, 2, out=out) is out
    assert np.array_equal(out, unsharp.blur(a, 2))


def sharpen_three(a):
    return unsharp.sharpen(a, 3)


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_process_pool(method):
    pictures = [picture((30 + i, 40, 3), seed=i) for i in range(6)]
    with multiprocessing.get_context(method).Pool(3) as pool:
        results = pool.map(sharpen_three, pictures)
    for a, r in zip(pictures, results):
        assert np.array_equal(r, unsharp.sharpen(a, 3))


def test_read_only_arrays():
    a = picture((20, 30, 3))
    a.flags.writeable = False
    assert unsharp.sharpen(a, 2).flags.writeable  # a new array
    with pytest.raises(ValueError, match="read-only"):
        unsharp.sharpen(a, 2, out=a)


def test_unsharp_isa_forces_a_kernel_or_refuses():
    # Read by the library once per process: each case in a child of its own.
    child = ("import numpy as np, unsharp\n"
             "a = np.random.default_rng(2).integers(0, 256, (60, 70, 3), dtype=np.uint8)\n"
             "try:\n"
             "    print(unsharp.sharpen(a, 5, 120).tobytes().hex()[:400])\n"
             "except ValueError as e:\n"
             "    print('refused:', e)\n")
    def run(isa):
        env = dict(os.environ)
        env.pop("UNSHARP_ISA", None)
        if isa:
            env["UNSHARP_ISA"] = isa
        return subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=env).stdout.strip()
    best = run(None)
    assert not best.startswith("refused")
    assert run("sse2") == best and run("scalar") == best
    assert run("avx9") == "refused: unsharp: UNSHARP_ISA: 'avx9' is none of scalar, sse2, avx2, avx512"


def test_memory_that_runs_out_is_a_memory_error():
    # In a child whose address space ends 100 MiB past the picture: the
    # filter's work memory (a copy of the rows, 137 MiB) cannot be had.
    child = """
import resource, sys
import numpy as np
import unsharp
a = np.full((8000, 6000, 3), 77, np.uint8)
a[::7] = 200
before = a.copy()
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (100 << 20), resource.RLIM_INFINITY))
try:
    unsharp.sharpen(a, 5, out=a, threads=1)
except MemoryError:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    sys.exit(0 if np.array_equal(a, before) else 3)
sys.exit(4)
"""
    result = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_docstrings_and_version():
    assert unsharp.__version__.count(".") == 2
    assert "uint8" in unsharp.sharpen.__doc__ and "GIL" in unsharp.sharpen.__doc__
    assert "standard deviation" in unsharp.blur.__doc__


def test_large_new_arrays_reuse_memory_given_back():
    a = np.random.default_rng(31).integers(0, 256, (700, 600, 3), dtype=np.uint8)
    want = unsharp.sharpen(a, 3.0, out=np.empty_like(a))
    first = unsharp.sharpen(a, 3.0)
    address = first.ctypes.data
    second = unsharp.sharpen(a, 3.0)  # the first is alive: memory of its own
    assert second.ctypes.data != address
    assert np.array_equal(first, want) and np.array_equal(second, want)
    del first
    third = unsharp.sharpen(a, 3.0)  # takes the memory the first gave back
    assert third.ctypes.data == address and np.array_equal(third, want)
    third[0, 0, 0] ^= 1  # an ordinary writeable array
    assert pickle.loads(pickle.dumps(third)).tobytes() == third.tobytes()


# The rounding mode of the calling thread changes no byte, of any dtype.
@pytest.mark.parametrize("mode", ["toward zero", "upward", "downward"])
def test_the_callers_rounding_mode_changes_no_byte(mode):
    import ctypes
    import ctypes.util

    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    modes = {"toward zero": 0xC00, "upward": 0x800, "downward": 0x400}  # <fenv.h> on x86-64
    pictures = [smooth(400, 600), smooth(400, 600).astype(np.uint16) * 257,
                smooth(400, 600).astype(np.float32) / 255]
    expected = [unsharp.sharpen(a, 20, 80, threads=4) for a in pictures]
    got, back = [], []

    def call():
        libm.fesetround(modes[mode])
        got.extend(unsharp.sharpen(a, 20, 80, threads=4) for a in pictures)
        back.append(libm.fegetround())
        libm.fesetround(0)

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    assert back == [modes[mode]]
    for e, g in zip(expected, got):
        assert np.array_equal(e, g)


_DAEMONS_INSIDE_CALLS = """
import os, signal, sys, threading, time
import numpy as np
import unsharp
picture = np.zeros((1500, 2000, 3), np.uint8)
started = threading.Barrier(5)
def work():
    started.wait()
    while True:
        unsharp.sharpen(picture, 20, precise=True)
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.1)
if sys.argv[1] == "interrupt":
    # Ctrl-C as a terminal gives it, also where SIGINT came in ignored
    # (a job in the background, a CI runner).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(5)
sys.exit(0)
"""


@pytest.mark.parametrize("how", ["exit", "interrupt"])
def test_the_interpreter_ends_cleanly_with_daemon_threads_inside_calls(how):
    # Python ends daemon threads at exit as they take the GIL back: that must
    # end them, not abort the process with a core.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(4):
        run = subprocess.run([sys.executable, "-c", _DAEMONS_INSIDE_CALLS, how], env=env,
                             capture_output=True, text=True, timeout=120)
        assert "terminate called" not in run.stderr, run.stderr
        assert run.returncode in ((0,) if how == "exit" else (-2, 130)), (run.returncode, run.stderr)


def test_release_memory_gives_back_what_is_kept_for_the_next_call():
    import gc

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    picture = np.full((2000, 3000, 3), 0.5, np.float32)
    results = [unsharp.sharpen(picture, 5) for _ in range(2)]
    del results
    gc.collect()
    held = resident()
    unsharp.release_memory()
    # Two freed 72 MB results were kept for new ones, and the work memory.
    assert held - resident() > 100 << 20
    assert unsharp.sharpen(picture, 5).shape == picture.shape
