#!/usr/bin/env python3
"""Independent reference for the derived power filter test.

Evaluates the filter chain - band-pass, square, low-pass, in doubles and in
the order the filter is defined - with the built-in coefficient sets, for a
fixed input sequence, and prints the expected outputs for
DerivedPowerChannelTest.cpp. Run it to regenerate the table:

    python3 tests/sense/dpc_reference.py
"""

SETS = {
    1000: (-1.9429119586650583, 0.95095678150107, 0.02452160924946504,
           -1.995557124345789, 0.9955669720659748, 2.4619300464140628e-06),
    500: (-1.8728403916061938, 0.9042035937390211, 0.04789820313048943,
          -1.9911142922016536, 0.9911535958689354, 9.825916820482034e-06),
    250: (-1.6977370186004996, 0.8167432698726969, 0.09162836506365153,
          -1.9822289297925286, 0.9823854506141253, 3.913020539914436e-05),
}


def inputs(count=40):
    return [float(((n * 37) % 200 - 100) * 10) for n in range(count)]


def run(rate, xs):
    bp_a1, bp_a2, bp_g, lp_a1, lp_a2, lp_g = SETS[rate]
    bx1 = bx2 = by1 = by2 = 0.0
    lx1 = lx2 = ly1 = ly2 = 0.0
    out = []
    for x0 in xs:
        y0 = bp_g * (x0 - bx2) - bp_a1 * by1 - bp_a2 * by2
        bx2, bx1, by2, by1 = bx1, x0, by1, y0
        s = y0 * y0
        z0 = lp_g * (s + 2 * lx1 + lx2) - lp_a1 * ly1 - lp_a2 * ly2
        lx2, lx1, ly2, ly1 = lx1, s, ly1, z0
        out.append(z0)
    return out


if __name__ == "__main__":
    xs = inputs()
    for rate in (250, 500, 1000):
        print(f"// {rate} Hz")
        print("{" + ", ".join(repr(v) for v in run(rate, xs)) + "},")
