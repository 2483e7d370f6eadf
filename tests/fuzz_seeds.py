"""Writes the starting inputs of the fuzz targets (`make fuzz`):
fuzz_seeds.py OUT_DIR creates OUT_DIR/seeds_<target>/ with a few valid files
and texts for each target."""

import contextlib
import io
import os
import sys

import eccs_files as f
import velmor_kadit as vk

ECCS = [
    ([], 0),
    ([[([], [0, 1])]], 2),
    ([[([f.h(0), f.cx(0, 1)], [0, 1]), ([f.cx(0, 1), f.h(0)], [1, 0])], []], 2),
    ([[([f.t(0), f.tdg(0)], [0]), ([], [0])], [([("rz(pi/3)", 0, f.EMPTY), ("swap", 0, 1)], [1, 0])]], 2),
]
PARAMS = ["pi/3", "-pi/16", "sqrt(2)/2", "2^3^2", " (1+2)*3", "sin(pi) - cos(0)", "ln(0-1)", "1.5.2",
          "01" + "0" * 309 + "."]
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def main(out):
    dirs = {t: os.path.join(out, "seeds_" + t) for t in ("eccs", "prover_file", "params")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    for i, (classes, n) in enumerate(ECCS):
        with open(os.path.join(dirs["eccs"], str(i)), "wb") as fh:
            fh.write(f.eccs_bytes(classes, n))
    for i, text in enumerate(PARAMS):
        with open(os.path.join(dirs["params"], str(i)), "w") as fh:
            fh.write(text)
    for i, name in enumerate(["h_cx_q2_s4.eccs", "x_cx_q3_s4.eccs"]):
        with contextlib.redirect_stderr(io.StringIO()):
            prover = vk.IdentityProver.build_from_eccs(vk.ECCs.from_postcard(os.path.join(DATA, name)))
        prover.dump_postcard(os.path.join(dirs["prover_file"], str(i)))


if __name__ == "__main__":
    main(sys.argv[1])
