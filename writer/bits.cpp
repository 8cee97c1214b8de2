// Bit sequences and the three codes of the residual coder.
#include "wavpack_writer.h"

namespace wvw {

// Bits fill each byte from its low end. The other writers of this class all come down to this
// call, so bytes_ holds just enough bytes for bit_count_ bits.
void BitWriter::bit(uint32_t bit)
{
    // A byte is begun only when a bit needs it, and its unused high bits stay 0.
    if (bit_count_ % 8 == 0)
        bytes_.push_back(0);
    if (bit & 1)
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | (1u << (bit_count_ % 8)));
    ++bit_count_;
}

void BitWriter::bits(uint64_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bit(static_cast<uint32_t>(value >> i) & 1);
}

void BitWriter::ones(uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        bit(1);
}

void BitWriter::zeros(uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        bit(0);
}

void BitWriter::append(const BitWriter &other)
{
    for (size_t i = 0; i < other.bit_count_; ++i)
        bit(other.bytes_[i / 8] >> (i % 8));
}

void BitWriter::text(std::string_view bits)
{
    for (char c : bits)
        if (c == '0' || c == '1')
            bit(c == '1');
}

std::string BitWriter::text() const
{
    std::string out;
    for (size_t i = 0; i < bit_count_; ++i)
        out += (bytes_[i / 8] >> (i % 8)) & 1 ? '1' : '0';
    return out;
}

void BitWriter::count_code(uint32_t number)
{
    if (number < 2) {
        ones(number);
        bit(0);
        return;
    }
    // The top bit of the number is implied by c and left out: 5 has c = 3 and goes out as 1110,
    // then 1 and 0, low bit first.
    const int c = bit_length(number);
    ones(static_cast<uint32_t>(c));
    bit(0);
    bits(number, c - 1);
}

void BitWriter::ones_count(uint32_t t)
{
    if (t < 16) {
        ones(t);
        bit(0);
        return;
    }
    // Sixteen ones escape to count_code: 18 is sixteen ones, a zero, then the code of 2, 1100.
    ones(16);
    bit(0);
    count_code(t - 16);
}

void BitWriter::bounded(uint32_t value, uint32_t maxcode)
{
    const int n = bit_length(maxcode);
    if (n == 0)
        return;
    // The values below extras take n - 1 bits, the others n.
    const uint64_t extras = ((uint64_t{1} << n) - 1) - maxcode;
    if (value < extras) {
        bits(value, n - 1);
        return;
    }
    // For maxcode 4, n is 3 and extras is 3: values 0 to 2 take two bits, while 3 becomes 6, sent
    // as 11 then 0. The high part goes first so that a reader can tell the lengths apart.
    const uint64_t shifted = value + extras;
    bits(shifted >> 1, n - 1);
    bit(static_cast<uint32_t>(shifted & 1));
}

Bytes BitWriter::bytes(bool pad_with_ones) const
{
    Bytes out = bytes_;
    if (pad_with_ones && bit_count_ % 8 != 0)
        out.back() = static_cast<uint8_t>(out.back() | (0xFF << (bit_count_ % 8)));
    return out;
}

} // namespace wvw
