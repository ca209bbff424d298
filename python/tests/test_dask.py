"""Beyond one process: pictures sharpened on a dask.distributed cluster of
processes, and one large array in overlapping chunks, as docs/library.md
shows them."""
import logging

import numpy as np
import pytest

import unsharp

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
# Debian's distributed starts tornado's loop the way tornado now deprecates.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def read_ppm(path):
    with open(path, "rb") as f:
        head = f.readline(), f.readline(), f.readline()
        width, height = map(int, head[1].split())
        return np.frombuffer(f.read(), np.uint8).reshape(height, width, 3)


def sharpen_file(path):
    return unsharp.sharpen(read_ppm(path), 4, 120, threads=1)


def test_a_folder_on_a_cluster_of_processes(tmp_path):
    rng = np.random.default_rng(5)
    paths = []
    for i in range(6):
        a = rng.integers(0, 256, (90 + 7 * i, 120, 3), dtype=np.uint8)
        path = tmp_path / f"p{i}.ppm"
        path.write_bytes(b"P6\n%d %d\n255\n" % (a.shape[1], a.shape[0]) + a.tobytes())
        paths.append(str(path))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        results = client.gather(client.map(sharpen_file, paths))
    for path, result in zip(paths, results):
        assert np.array_equal(result, sharpen_file(path))


def test_one_array_in_overlapping_chunks():
    # Chunks overlapping by four sigma: at most one level from one whole call,
    # in a few bytes near the chunks' seams.
    rng = np.random.default_rng(6)
    y, x = np.mgrid[0:600, 0:800]
    a = np.clip(np.stack([x // 4 + y // 8 + 10 * c for c in range(3)], -1) + rng.integers(-20, 21, (600, 800, 3)),
                0, 255).astype(np.uint8)
    sigma = 3.0
    depth = int(np.ceil(4 * sigma))
    whole = unsharp.sharpen(a, sigma, 80)
    chunks = da.from_array(a, chunks=(150, 200, 3)).map_overlap(
        lambda b: unsharp.sharpen(b, sigma, 80, threads=1), depth={0: depth, 1: depth, 2: 0}, boundary="none",
        dtype=np.uint8).compute(scheduler="threads")
    difference = np.abs(chunks.astype(int) - whole.astype(int))
    assert difference.max() <= 1
    assert 0 < np.count_nonzero(difference) < a.size // 1000
