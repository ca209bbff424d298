#!/usr/bin/env python3
"""Prints the table of exact blur coefficients used by FiltersTest.

Worked out apart from the C++ code: every operation of the written formulas
is done exactly on rationals and then rounded once to the nearest double, in
the order the formulas give (sums as parenthesised, products left to right),
which is what IEEE double arithmetic without contraction does. The square
root is taken to 60 digits and rounded once.
"""
import struct
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 60


def d(x):
    """Rounds an exact value to the nearest double (ties to even)."""
    return float(Fraction(x))


def mul(a, b):
    return d(Fraction(a) * Fraction(b))


def add(a, b):
    return d(Fraction(a) + Fraction(b))


def sub(a, b):
    return d(Fraction(a) - Fraction(b))


def div(a, b):
    return d(Fraction(a) / Fraction(b))


def sqrt(a):
    exact = Fraction(a)
    return float((Decimal(exact.numerator) / Decimal(exact.denominator)).sqrt())


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def coefficients(radius):
    s = f32(radius)  # the radius arrives as a 32-bit float, widened exactly
    if s >= 2.5:
        q = sub(mul(0.98711, s), 0.96330)
    elif s >= 0.5:
        q = sub(3.97156, mul(4.14554, sqrt(sub(1.0, mul(0.26891, s)))))
    else:
        q = 0.114770501852036
    qq = lambda c: mul(mul(c, q), q)
    qqq = lambda c: mul(mul(mul(c, q), q), q)
    b0 = add(add(qq(1.4281), add(mul(2.44413, q), 1.57825)), qqq(0.422205))
    b1 = add(add(qq(2.85619), mul(2.44413, q)), qqq(1.26661))
    b2 = sub(qq(-1.4281), qqq(1.26661))
    b3 = qqq(0.422205)
    B = sub(1.0, div(add(add(b2, b1), b3), b0))
    return [q, b0, b1, b2, b3, B, div(b1, b0), div(b2, b0), div(b3, b0)]


def bits(x):
    return "0x%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


for radius in ["-3", "0", "0.25", "0.5", "1", "2", "2.4999", "2.5", "5", "76", "200", "333", "496", "512"]:
    values = ", ".join(bits(v) for v in coefficients(float(radius)))
    print("        {%sf, {%s}}," % (radius if "." in radius else radius + ".0", values))
