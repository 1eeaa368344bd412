#pragma once
// Length-limited byte strings, as DOS programs keep their texts: a fixed
// buffer and a length; whatever would pass the buffer's limit is cut off.

#include <stddef.h>
#include <stdint.h>

// A read-only run of bytes that belongs to someone else.
struct TextView {
    const uint8_t* Data = nullptr;
    uint16_t Length = 0;

    constexpr uint8_t operator[](uint16_t index) const { return Data[index]; }
    constexpr bool IsEmpty() const { return Length == 0; }
    constexpr TextView Slice(uint16_t start, uint16_t length) const {
        if (start > Length) start = Length;
        if (length > Length - start) length = Length - start;
        return TextView{Data + start, length};
    }
};

// 1-based position of the first occurrence of `needle` in `haystack`, 0 when
// there is none; case-sensitive, as every substring test of the program is.
uint16_t FindText(TextView haystack, TextView needle);
bool TextEquals(TextView left, TextView right);

template <uint16_t Capacity>
class Text {
public:
    static constexpr uint16_t kCapacity = Capacity;

    constexpr Text() = default;

    void Clear() { m_length = 0; }
    void Append(uint8_t byte) {
        if (m_length < Capacity) m_bytes[m_length++] = byte;
    }
    // What does not fit is dropped.
    void Append(TextView text) {
        uint16_t room = static_cast<uint16_t>(Capacity - m_length);
        uint16_t count = text.Length < room ? text.Length : room;
        for (uint16_t index = 0; index < count; ++index) m_bytes[m_length + index] = text.Data[index];
        m_length = static_cast<uint16_t>(m_length + count);
    }
    void Assign(TextView text) {
        Clear();
        Append(text);
    }
    // Drops characters from the end until `length` remain.
    void CutTo(uint16_t length) {
        if (length < m_length) m_length = length;
    }
    void Set(uint16_t index, uint8_t byte) {
        if (index < m_length) m_bytes[index] = byte;
    }

    uint16_t Length() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }
    uint8_t operator[](uint16_t index) const { return m_bytes[index]; }
    TextView View() const { return TextView{m_bytes, m_length}; }
    operator TextView() const { return View(); }

private:
    uint8_t m_bytes[Capacity]{};
    uint16_t m_length = 0;
};
