// Every byte sequence the console sends, and the five-digit frequency readout.
// Each text is sent whole by its declared length; two of them carry zero bytes after the
// visible characters, and nothing is measured up to a terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>

template <std::size_t N>
struct Text {
    uint8_t bytes[N];
};

// Takes the literal's bytes without the terminating zero that the language appends.
template <std::size_t L>
consteval Text<L - 1> text(const char (&s)[L]) {
    Text<L - 1> t{};
    for (std::size_t i = 0; i + 1 < L; ++i) t.bytes[i] = static_cast<uint8_t>(s[i]);
    return t;
}

struct ConsoleTexts {
    Text<13> intro1;
    Text<23> intro2;
    Text<25> intro3;
    Text<31> intro4;
    Text<11> trimr;
    Text<11> rucne;
    Text<16> plus;
    Text<17> minus;
    Text<26> dvoj;
    Text<14> nastav;
    Text<11> sweep;
    Text<10> exit;
    Text<16> frekvence1;
    Text<16> frekvence2;
    Text<5> number;
    Text<4> end;
    Text<25> stop;
};

inline constexpr ConsoleTexts kConsoleTexts{
    .intro1 = text("\n\rGENERATOR\n\r"),
    .intro2 = text("sinuvo sine generator\n\r"),
    .intro3 = text("2 channels, 10-10000 Hz\n\r"),
    .intro4 = text("-------------------------\n\r\0\0\0\0"),
    .trimr = text("t - trimr\n\r"),
    .rucne = text("r - rucne\n\r"),
    .plus = text("\t+ - plus 10Hz\n\r"),
    .minus = text("\t- - minus 10Hz\n\r"),
    .dvoj = text("d - signal se 2 slozkami\n\r"),
    .nastav = text("\tn - nastav\n\r\0"),
    .sweep = text("s - sweep\n\r"),
    .exit = text("e - exit\n\r"),
    .frekvence1 = text("frekvence1:     "),
    .frekvence2 = text("frekvence2:     "),
    .number = text("00000"),
    .end = text(" Hz\r"),
    .stop = text("        ukonceno        \r"),
};

// One menu transmission: where its text lies inside ConsoleTexts and how long it is.
struct MenuLine {
    uint8_t offset;
    uint8_t length;
};

#define SINUVO_MENU_LINE(member) \
    MenuLine { offsetof(ConsoleTexts, member), sizeof(ConsoleTexts::member) }
// Every menu text lies within the first 256 bytes, so a byte holds its offset.
static_assert(offsetof(ConsoleTexts, exit) + sizeof(ConsoleTexts::exit) <= 256);

// The "+" and "-" lines stand under `r` and again under `d`; `n` under the second pair.
inline constexpr MenuLine kMenu[] = {
    SINUVO_MENU_LINE(intro1), SINUVO_MENU_LINE(intro2), SINUVO_MENU_LINE(intro3),
    SINUVO_MENU_LINE(intro4), SINUVO_MENU_LINE(trimr),  SINUVO_MENU_LINE(rucne),
    SINUVO_MENU_LINE(plus),   SINUVO_MENU_LINE(minus),  SINUVO_MENU_LINE(dvoj),
    SINUVO_MENU_LINE(plus),   SINUVO_MENU_LINE(minus),  SINUVO_MENU_LINE(nastav),
    SINUVO_MENU_LINE(sweep),  SINUVO_MENU_LINE(exit),   SINUVO_MENU_LINE(intro4),
};

#undef SINUVO_MENU_LINE

constexpr std::size_t menu_bytes() {
    std::size_t n = 0;
    for (const MenuLine& line : kMenu) n += line.length;
    return n;
}

// Credit lines: 21 and 23 visible characters, each followed by "\n\r".
static_assert(sizeof(kConsoleTexts.intro2) == 21 + 2 && kConsoleTexts.intro2.bytes[21] == '\n');
static_assert(sizeof(kConsoleTexts.intro3) == 23 + 2 && kConsoleTexts.intro3.bytes[23] == '\n');
static_assert(sizeof(kMenu) / sizeof(kMenu[0]) == 15);
static_assert(menu_bytes() == 272);
// A readout and the stop line have the same length, so the stop line covers a readout.
static_assert(sizeof(ConsoleTexts::frekvence1) + sizeof(ConsoleTexts::number) +
                  sizeof(ConsoleTexts::end) ==
              sizeof(ConsoleTexts::stop));

// Five decimal digits with leading zeros, with one multiply a digit instead of a division (the
// core has no divide instruction; the routine loops once per quotient bit). The value becomes
// a fixed-point number of ten-thousands with 28 fraction bits; the integer part is the next
// digit, and ten times the fraction carries the rest. The scale 2^28 / 10^4 = 26843.5456 is taken as
// 26844 - 1/4: never below the true one, so no digit falls short, and over a 16-bit value
// never so far above it that the last digit runs over (the host tests try every value).
constexpr void fill_number(uint8_t (&number)[5], uint16_t value) {
    constexpr int kFractionBits = 28;
    constexpr uint32_t kFraction = (uint32_t{1} << kFractionBits) - 1;
    uint32_t scaled = value * uint32_t{26844} - (value >> 2U);
    for (uint8_t& digit : number) {
        digit = static_cast<uint8_t>('0' + (scaled >> kFractionBits));
        scaled = (scaled & kFraction) * 10U;
    }
}

static_assert([] {
    uint8_t n[5] = {};
    fill_number(n, 150);
    return n[0] == '0' && n[1] == '0' && n[2] == '1' && n[3] == '5' && n[4] == '0';
}());
