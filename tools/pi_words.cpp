// pi = 16 atan(1/5) - 4 atan(1/239) (Machin), summed in fixed point: a number
// is a vector of 32-bit limbs, limb 0 the integer part, limb i worth 2^(-32 i).
// Every division truncates, so the sum can be low by about one unit in the last
// limb per term; the guard limbs keep that error far below the words returned.
#include "pi_words.h"

namespace {

using Fixed = std::vector<uint32_t>;

const std::size_t kGuardLimbs = 4;

void divide(Fixed &a, uint32_t d)
{
    uint64_t rem = 0;
    for (uint32_t &limb : a) {
        const uint64_t cur = rem << 32 | limb;
        limb = static_cast<uint32_t>(cur / d);
        rem = cur % d;
    }
}

void add(Fixed &a, const Fixed &b)
{
    uint64_t carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const uint64_t s = uint64_t(a[i]) + b[i] + carry;
        a[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
}

void subtract(Fixed &a, const Fixed &b)
{
    uint64_t borrow = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const uint64_t d = uint64_t(a[i]) - b[i] - borrow;
        a[i] = static_cast<uint32_t>(d);
        borrow = d >> 63;
    }
}

bool is_zero(const Fixed &a)
{
    for (uint32_t limb : a)
        if (limb != 0)
            return false;
    return true;
}

// scale * atan(1/x) = scale * sum over k of (-1)^k / ((2k + 1) x^(2k + 1)).
Fixed scaled_arctan_inverse(uint32_t scale, uint32_t x, std::size_t limbs)
{
    Fixed power(limbs, 0), sum(limbs, 0), term;
    power[0] = scale;
    divide(power, x);
    for (uint32_t k = 0; !is_zero(power); ++k) {
        term = power;
        divide(term, 2 * k + 1);
        if (k % 2 == 0)
            add(sum, term);
        else
            subtract(sum, term);
        divide(power, x * x);
    }
    return sum;
}

}  // namespace

std::vector<uint32_t> pi_fraction_words(std::size_t count)
{
    const std::size_t limbs = 1 + count + kGuardLimbs;
    Fixed pi = scaled_arctan_inverse(16, 5, limbs);
    subtract(pi, scaled_arctan_inverse(4, 239, limbs));
    return std::vector<uint32_t>(pi.begin() + 1, pi.begin() + 1 + count);
}
