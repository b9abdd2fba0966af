// Ed25519 verification on 16 limbs of 16 bits: field arithmetic modulo 2^255 - 19,
// extended twisted Edwards coordinates, a constant-structure ladder.
#include "package/ed25519_verify.h"

#include <cstring>
#include <vector>

namespace velmora::package {
namespace {

using i64 = std::int64_t;
using u8 = std::uint8_t;
struct Gf {
    i64 v[16];
};

const Gf kZero{};
const Gf kOne{{1}};

void Carry(Gf& o)
{
    for (int i = 0; i < 16; ++i) {
        o.v[i] += (i64{1} << 16);
        const i64 c = o.v[i] >> 16;
        o.v[(i + 1) * (i < 15)] += c - 1 + 37 * (c - 1) * (i == 15);
        o.v[i] -= c << 16;
    }
}

void Select(Gf& p, Gf& q, int b)
{
    const i64 c = ~(static_cast<i64>(b) - 1);
    for (int i = 0; i < 16; ++i) {
        const i64 t = c & (p.v[i] ^ q.v[i]);
        p.v[i] ^= t;
        q.v[i] ^= t;
    }
}

void Pack(u8 out[32], const Gf& n)
{
    Gf t = n, m{};
    Carry(t);
    Carry(t);
    Carry(t);
    for (int j = 0; j < 2; ++j) {
        m.v[0] = t.v[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m.v[i] = t.v[i] - 0xffff - ((m.v[i - 1] >> 16) & 1);
            m.v[i - 1] &= 0xffff;
        }
        m.v[15] = t.v[15] - 0x7fff - ((m.v[14] >> 16) & 1);
        const int b = static_cast<int>((m.v[15] >> 16) & 1);
        m.v[14] &= 0xffff;
        Select(t, m, 1 - b);
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<u8>(t.v[i] & 0xff);
        out[2 * i + 1] = static_cast<u8>(t.v[i] >> 8);
    }
}

bool Equal(const Gf& a, const Gf& b)
{
    u8 c[32], d[32];
    Pack(c, a);
    Pack(d, b);
    return std::memcmp(c, d, 32) == 0;
}

int Parity(const Gf& a)
{
    u8 d[32];
    Pack(d, a);
    return d[0] & 1;
}

void Unpack(Gf& o, const u8 n[32])
{
    for (int i = 0; i < 16; ++i)
        o.v[i] = n[2 * i] + (static_cast<i64>(n[2 * i + 1]) << 8);
    o.v[15] &= 0x7fff;
}

Gf Add(const Gf& a, const Gf& b)
{
    Gf o;
    for (int i = 0; i < 16; ++i)
        o.v[i] = a.v[i] + b.v[i];
    return o;
}

Gf Sub(const Gf& a, const Gf& b)
{
    Gf o;
    for (int i = 0; i < 16; ++i)
        o.v[i] = a.v[i] - b.v[i];
    return o;
}

Gf Mul(const Gf& a, const Gf& b)
{
    i64 t[31] = {};
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            t[i + j] += a.v[i] * b.v[j];
    for (int i = 0; i < 15; ++i)
        t[i] += 38 * t[i + 16];
    Gf o;
    for (int i = 0; i < 16; ++i)
        o.v[i] = t[i];
    Carry(o);
    Carry(o);
    return o;
}

Gf Square(const Gf& a) { return Mul(a, a); }

Gf Invert(const Gf& i)
{
    Gf c = i;
    for (int a = 253; a >= 0; --a) {
        c = Square(c);
        if (a != 2 && a != 4)
            c = Mul(c, i);
    }
    return c;
}

// i^(2^252 - 3), for square roots.
Gf Pow2523(const Gf& i)
{
    Gf c = i;
    for (int a = 250; a >= 0; --a) {
        c = Square(c);
        if (a != 1)
            c = Mul(c, i);
    }
    return c;
}

Gf Small(i64 n)
{
    Gf o{};
    o.v[0] = n & 0xffff;
    o.v[1] = n >> 16;
    return o;
}

struct Constants {
    Gf d, d2, sqrtm1;
    Constants()
    {
        d = Sub(kZero, Mul(Small(121665), Invert(Small(121666))));
        d2 = Add(d, d);
        // sqrt(-1) = 2^((p - 1) / 4), the exponent being 2^253 - 5.
        Gf c = kOne;
        const Gf two = Small(2);
        for (int a = 252; a >= 0; --a) {
            c = Square(c);
            if (a != 2)
                c = Mul(c, two);
        }
        sqrtm1 = c;
    }
};

const Constants& K()
{
    static const Constants k;
    return k;
}

struct Point {
    Gf x, y, z, t;
};

void PointAdd(Point& p, const Point& q)
{
    const Gf a = Mul(Sub(p.y, p.x), Sub(q.y, q.x));
    const Gf b = Mul(Add(p.x, p.y), Add(q.x, q.y));
    const Gf c = Mul(Mul(p.t, q.t), K().d2);
    Gf d = Mul(p.z, q.z);
    d = Add(d, d);
    const Gf e = Sub(b, a), f = Sub(d, c), g = Add(d, c), h = Add(b, a);
    p.x = Mul(e, f);
    p.y = Mul(h, g);
    p.z = Mul(g, f);
    p.t = Mul(e, h);
}

void Swap(Point& p, Point& q, int b)
{
    Select(p.x, q.x, b);
    Select(p.y, q.y, b);
    Select(p.z, q.z, b);
    Select(p.t, q.t, b);
}

void Encode(u8 out[32], const Point& p)
{
    const Gf zi = Invert(p.z);
    const Gf tx = Mul(p.x, zi), ty = Mul(p.y, zi);
    Pack(out, ty);
    out[31] ^= static_cast<u8>(Parity(tx) << 7);
}

// s * q, s a 32-byte little-endian scalar.
Point ScalarMult(Point q, const u8 s[32])
{
    Point p{kZero, kOne, kOne, kZero};
    for (int i = 255; i >= 0; --i) {
        const int b = (s[i / 8] >> (i & 7)) & 1;
        Swap(p, q, b);
        PointAdd(q, p);
        PointAdd(p, p);
        Swap(p, q, b);
    }
    return p;
}

// Decodes an encoded point and negates it; false when it is not on the curve.
bool DecodeNegated(Point& r, const u8 p[32])
{
    r.z = kOne;
    Unpack(r.y, p);
    Gf num = Square(r.y);
    Gf den = Mul(num, K().d);
    num = Sub(num, r.z);
    den = Add(r.z, den);
    const Gf den2 = Square(den), den4 = Square(den2), den6 = Mul(den4, den2);
    Gf t = Mul(Mul(den6, num), den);
    t = Pow2523(t);
    t = Mul(Mul(Mul(t, num), den), den);
    r.x = Mul(t, den);
    Gf chk = Mul(Square(r.x), den);
    if (!Equal(chk, num))
        r.x = Mul(r.x, K().sqrtm1);
    chk = Mul(Square(r.x), den);
    if (!Equal(chk, num))
        return false;
    if (Parity(r.x) == (p[31] >> 7))
        r.x = Sub(kZero, r.x);
    r.t = Mul(r.x, r.y);
    return true;
}

const i64 kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// r = x mod L, x 64 limbs of 8 bits.
void ModL(u8 r[32], i64 x[64])
{
    for (int i = 63; i >= 32; --i) {
        i64 carry = 0;
        int j;
        for (j = i - 32; j < i - 12; ++j) {
            x[j] += carry - 16 * x[i] * kL[j - (i - 32)];
            carry = (x[j] + 128) >> 8;
            x[j] -= carry * 256;
        }
        x[j] += carry;
        x[i] = 0;
    }
    i64 carry = 0;
    for (int j = 0; j < 32; ++j) {
        x[j] += carry - (x[31] >> 4) * kL[j];
        carry = x[j] >> 8;
        x[j] &= 255;
    }
    for (int j = 0; j < 32; ++j)
        x[j] -= carry * kL[j];
    for (int i = 0; i < 32; ++i) {
        x[i + 1] += x[i] >> 8;
        r[i] = static_cast<u8>(x[i] & 255);
    }
}

// S < L, compared as little-endian numbers: a signature must be canonical.
bool ScalarIsCanonical(const u8 s[32])
{
    for (int i = 31; i >= 0; --i) {
        if (s[i] < kL[i])
            return true;
        if (s[i] > kL[i])
            return false;
    }
    return false;
}

} // namespace

bool Ed25519VerifyPortable(const std::uint8_t publicKey[32], const std::uint8_t* message, std::size_t size,
                           const std::uint8_t signature[64], Sha512Fn sha512)
{
    if (!ScalarIsCanonical(signature + 32))
        return false;
    Point negA;
    if (!DecodeNegated(negA, publicKey))
        return false;
    // h = SHA-512(R || A || M) mod L
    std::vector<u8> input(64 + size);
    std::memcpy(input.data(), signature, 32);
    std::memcpy(input.data() + 32, publicKey, 32);
    if (size)
        std::memcpy(input.data() + 64, message, size);
    u8 digest[64];
    sha512(input.data(), input.size(), digest);
    i64 x[64];
    for (int i = 0; i < 64; ++i)
        x[i] = digest[i];
    u8 h[32];
    ModL(h, x);

    // R' = S*B - h*A; the signature holds when R' encodes to R.
    static const u8 kBaseEncoded[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    Point base;
    DecodeNegated(base, kBaseEncoded);
    base.x = Sub(kZero, base.x); // undo the negation: B itself
    base.t = Mul(base.x, base.y);
    Point p = ScalarMult(negA, h);
    const Point q = ScalarMult(base, signature + 32);
    PointAdd(p, q);
    u8 r[32];
    Encode(r, p);
    return std::memcmp(r, signature, 32) == 0;
}

} // namespace velmora::package
