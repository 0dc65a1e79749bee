#!/usr/bin/env python3
"""Store scenarios and the cost of one stored publication.

    python3 bench/store.py QURO [--rounds 3] [--ops 1000] [compare.py options]

Runs compare.py's store scenarios (store, store-unregistered, store-mixed:
QoS 1 fan-in against quro with the local authenticator and the local
message store; see bench/compare.py), then quro-store-ops once (when
built): what one stored publication costs on its own, with a database handle
per call against one kept open, on disk and under /dev/shm. Exits as
compare.py does.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402


def store_ops(loadgen: str, ops: int) -> None:
    ops_bin = Path(loadgen).parent / "quro-store-ops"
    if ops <= 0 or not os.access(ops_bin, os.X_OK):
        return
    res = subprocess.run([str(ops_bin), "--ops", str(ops)], capture_output=True, text=True, timeout=300)
    if res.returncode != 0:
        compare.log(f"quro-store-ops failed: {res.stderr.strip()}")
        return
    o = json.loads(res.stdout.strip().splitlines()[-1])
    print("per stored publication alone (quro-store-ops, mean µs):")
    print(f"{'':<10}  {'open+close':>10}  {'per-call handle':>15}  {'pooled handle':>13}  {'open share':>10}")
    for where in ("disk", "shm"):
        x = o.get(where)
        if x:
            print(f"{where:<10}  {x['open_close_us']:>10.1f}  {x['publish_us']:>15.1f}  "
                  f"{x['publish_pooled_us']:>13.1f}  {x['open_share']:>10.0%}")


def main(argv: list[str]) -> int:
    ops = 1000
    if "--ops" in argv:
        i = argv.index("--ops")
        ops = int(argv[i + 1])
        argv = argv[:i] + argv[i + 2:]
    if not any(a == "--scenario" or a.startswith("--scenario=") for a in argv):
        argv = argv + ["--scenario", "store-all"]
    rc = compare.main(argv)
    a = compare.parse_args(argv)
    store_ops(a.loadgen, ops)
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
