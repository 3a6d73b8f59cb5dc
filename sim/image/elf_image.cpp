/*
 * Turns an ARM ELF32 executable into segments and symbols that can be looked up by name or
 * address. Bytes are reached through a fetch function wrapped in a Reader, which knows the file
 * size and raises each format error under the file's name. parse() reads the ELF header, then the
 * segments, then the symbols, and checks offsets and sizes before it fetches what they describe.
 * It then builds a name index and a list of address ranges sorted by start, on which the lookups
 * depend. A failure at any step throws, so no half-built image is returned.
 */
#include "elf_image.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>

#include "base/input_file.h"
#include "base/printable.h"

namespace sim {
namespace {

// ELF32 layout: header 52 bytes, program header 32, section header 40, symbol 16.
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr std::uint16_t kEtExec = 2, kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1, kShtSymtab = 2, kShtStrtab = 3;
constexpr std::uint8_t kSttSection = 3, kSttFile = 4, kSttFunc = 2;
// No image for this chip comes near these; a file beyond them is not one, and is
// refused before it is read.
constexpr std::uint64_t kMaxFileSize = 256ull << 20;
constexpr std::uint64_t kMaxTableSize = 16ull << 20;  // a symbol or string table

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer is large
// enough for any value.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

struct Region {
  const char* name;
  std::uint64_t base, size;
};
constexpr Region kFlash{"flash", ElfImage::kFlashBase, ElfImage::kFlashSize};
constexpr Region kRam{"RAM", ElfImage::kRamBase, ElfImage::kRamSize};
constexpr std::uint64_t kLoadableBytes = ElfImage::kFlashSize + ElfImage::kRamSize;

// Callers pass 32-bit addresses and lengths widened to 64 bits, so the sum cannot wrap. The end is
// exclusive: 0x10 bytes at 0x08007ff0 end at 0x08008000 and just fit flash, while 0x11 bytes do
// not.
bool holds(const Region& r, std::uint64_t address, std::uint64_t length) {
  return address >= r.base && address + length <= r.base + r.size;
}

// The whole range must lie in one memory; a range that starts in one and runs past its end gives
// null.
const Region* region_of(std::uint64_t address, std::uint64_t length) {
  if (holds(kFlash, address, length)) return &kFlash;
  if (holds(kRam, address, length)) return &kRam;
  return nullptr;
}

// Why `length` bytes at `address` are no place to load: too many for the memory they
// start in, or outside every memory.
std::string misplaced(const char* what, std::uint64_t address, std::uint64_t length) {
  // Called once region_of() has found no home for the range, so a start inside a memory means the
  // end is too far. 0x1900 bytes at 0x20000000 are reported as not fitting the 6 KB of RAM.
  for (const Region* r : {&kFlash, &kRam})
    if (address >= r->base && address < r->base + r->size)
      return hex(length) + " bytes at " + hex(address) + " do not fit the " +
             std::to_string(r->size / 1024) + " KB of " + r->name;
  return std::string(what) + " " + hex(address) + ".." + hex(address + length) +
         " is outside flash and RAM";
}

// The file, read in the parts the headers point at (never more than they describe).
class Reader {
 public:
  using Fetch = ElfImage::Fetch;
  // The fetch function is held by reference and must outlive the Reader. The name is made
  // printable once here, so each message from fail() carries the escaped form.
  Reader(std::uint64_t size, const Fetch& fetch, const std::string& name)
      : size_(size), fetch_(fetch), name_(printable(name)) {}

  [[noreturn]] void fail(const std::string& problem) const {
    throw ImageError(name_ + ": " + problem);
  }
  std::uint64_t size() const { return size_; }
  // True when [offset, offset + length) lies in the file; 64-bit sums cannot wrap here.
  bool within(std::uint64_t offset, std::uint64_t length) const {
    // Subtracting only after offset <= size_ is known keeps the difference from going below zero
    // and wrapping.
    return offset <= size_ && length <= size_ - offset;
  }
  // The bytes at [offset, offset + length), which lie within the file.
  std::vector<std::uint8_t> part(std::uint64_t offset, std::uint64_t length) const {
    // Nothing is checked here: callers test within() or clamp the length first, which also keeps a
    // false length from allocating more than the file's size.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    fetch_(offset, out);
    return out;
  }

 private:
  std::uint64_t size_;
  const Fetch& fetch_;
  std::string name_;
};

// Values are put together byte by byte, so neither the host's byte order nor the alignment of the
// offset matters. The caller guarantees that the bytes exist.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before the shift, because a byte of 0x80 or more moved up 24 bits does
  // not fit a signed int.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct Header {
  std::uint32_t entry, phoff, shoff;
  std::uint16_t phentsize, phnum, shentsize, shnum;
};

Header read_header(const Reader& r) {
  static constexpr std::uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
  // A short file yields a short vector instead of a failed read. Ten bytes that begin with the
  // magic are then reported as a truncated header, and fewer than four as no ELF file.
  const auto h = r.part(0, std::min<std::uint64_t>(r.size(), kEhdrSize));
  if (h.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), h.begin()))
    r.fail("not an ELF file");
  if (h.size() < kEhdrSize) r.fail("truncated ELF header (" + std::to_string(r.size()) + " bytes)");
  if (h[4] != 1) r.fail("not ELF32 (class " + std::to_string(h[4]) + ")");
  if (h[5] != 1) r.fail("not little-endian (data encoding " + std::to_string(h[5]) + ")");
  if (u16(h, 18) != kEmArm) r.fail("not an ARM image (machine " + std::to_string(u16(h, 18)) + ")");
  if (u16(h, 16) != kEtExec) r.fail("not an executable (type " + std::to_string(u16(h, 16)) + ")");
  // The values are listed in the order of Header's fields; changing one order without the other
  // would swap them silently.
  return Header{u32(h, 24), u32(h, 28), u32(h, 32), u16(h, 42), u16(h, 44), u16(h, 46), u16(h, 48)};
}

// Half-open ranges [start, end) of two kinds must not overlap among themselves.
void refuse_overlaps(const Reader& r, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  // Once sorted by start, each range needs comparing only with the furthest end so far. Ranges
  // that merely touch pass: after [0x100, 0x200), a start of 0x200 is not below reach.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t reach = 0;  // the furthest end so far
  bool any = false;
  for (const auto& [start, end] : ranges) {
    // A zero-filled segment has no bytes to load, so its load range is empty and may sit inside
    // another without conflict.
    if (start == end) continue;  // nothing there
    if (any && start < reach) r.fail("segments overlap at " + hex(start));
    reach = std::max(reach, end);
    any = true;
  }
}

std::vector<Segment> read_segments(const Reader& r, const Header& h) {
  if (h.phnum == 0) r.fail("no program headers");
  if (h.phentsize < kPhdrSize) r.fail("bad program header size " + std::to_string(h.phentsize));
  if (!r.within(h.phoff, std::uint64_t{h.phnum} * h.phentsize))
    r.fail("truncated program headers (" + std::to_string(h.phnum) + " at offset " + hex(h.phoff) +
           ")");
  // Every segment takes at least a byte of the chip's memories.
  if (h.phnum > kLoadableBytes)
    r.fail(std::to_string(h.phnum) + " program headers: more segments than flash and RAM have bytes");

  // All headers are checked before any segment's bytes are read.
  struct Load {
    Segment segment;
    std::uint32_t offset, filesz;
  };
  std::vector<Load> loads;
  std::uint64_t load_bytes = 0;
  for (unsigned i = 0; i < h.phnum; ++i) {
    const auto ph = r.part(h.phoff + std::uint64_t{i} * h.phentsize, kPhdrSize);
    if (u32(ph, 0) != kPtLoad) continue;
    const std::uint32_t offset = u32(ph, 4), vaddr = u32(ph, 8), paddr = u32(ph, 12);
    const std::uint32_t filesz = u32(ph, 16), memsz = u32(ph, 20);
    const std::string seg = "segment " + std::to_string(i) + ": ";
    // The bytes beyond filesz, up to memsz, are the zero-filled tail, so memsz can never be the
    // smaller.
    if (filesz > memsz)
      r.fail(seg + "file size " + hex(filesz) + " exceeds memory size " + hex(memsz));
    if (!r.within(offset, filesz))
      r.fail(seg + "truncated (" + hex(filesz) + " bytes at offset " + hex(offset) +
             ", file has " + hex(r.size()) + ")");
    // filesz is zero here too, by the check above, so the addresses of an empty segment are not
    // examined.
    if (memsz == 0) continue;
    // The load address matters only when there are bytes to store. In flash just filesz bytes must
    // fit, as the zero tail exists only at the run address; a segment loaded straight into RAM
    // needs room for all of memsz.
    if (filesz > 0) {
      const Region* load = region_of(paddr, filesz);
      if (!load) r.fail(seg + misplaced("load range", paddr, filesz));
      if (load == &kRam && !holds(kRam, paddr, memsz))
        r.fail(seg + hex(memsz) + " bytes at " + hex(paddr) + " do not fit RAM");
    }
    if (!region_of(vaddr, memsz)) r.fail(seg + misplaced("address range", vaddr, memsz));
    load_bytes += filesz;
    if (load_bytes > kLoadableBytes)
      r.fail(std::to_string(load_bytes) + " bytes to load: more than flash and RAM hold");
    // The bytes stay empty for now; they are fetched after the overlap checks have passed.
    loads.push_back({Segment{vaddr, paddr, memsz, {}}, offset, filesz});
  }
  if (loads.empty()) r.fail("no loadable segment");

  // Two segments on the same bytes (at load or at run time) make a broken image.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> at_load, at_run;
  for (const Load& l : loads) {
    // Load ranges count file bytes and run ranges count memory bytes. They are checked separately
    // because initialised data has one address in flash to be stored at and another in RAM to be
    // used at.
    at_load.emplace_back(l.segment.paddr, std::uint64_t{l.segment.paddr} + l.filesz);
    at_run.emplace_back(l.segment.vaddr, std::uint64_t{l.segment.vaddr} + l.segment.memsz);
  }
  refuse_overlaps(r, std::move(at_load));
  refuse_overlaps(r, std::move(at_run));

  std::vector<Segment> segments;
  segments.reserve(loads.size());
  for (Load& l : loads) {
    l.segment.bytes = r.part(l.offset, l.filesz);
    segments.push_back(std::move(l.segment));
  }
  return segments;
}

// A symbol with what parse() needs to build its indexes but does not keep in Symbol.
struct RawSymbol {
  Symbol symbol;
  std::uint32_t start;  // first byte it covers
  bool global;
};

std::vector<RawSymbol> read_symbols(const Reader& r, const Header& h) {
  std::vector<RawSymbol> out;
  if (h.shoff == 0 || h.shnum == 0) return out;  // stripped: no symbols, still loadable
  if (h.shentsize < kShdrSize) r.fail("bad section header size " + std::to_string(h.shentsize));
  if (!r.within(h.shoff, std::uint64_t{h.shnum} * h.shentsize))
    r.fail("truncated section headers (" + std::to_string(h.shnum) + " at offset " + hex(h.shoff) +
           ")");
  // Reads one section header on demand. The index must be below shnum, since the check above
  // covers only that many.
  auto section = [&](unsigned index) {
    return r.part(h.shoff + std::uint64_t{index} * h.shentsize, kShdrSize);
  };

  for (unsigned i = 0; i < h.shnum; ++i) {
    const auto sh = section(i);
    if (u32(sh, 4) != kShtSymtab) continue;
    const std::uint32_t offset = u32(sh, 16), size = u32(sh, 20), link = u32(sh, 24);
    const std::uint32_t entsize = u32(sh, 36);
    if (entsize != kSymSize) r.fail("bad symbol entry size " + std::to_string(entsize));
    if (!r.within(offset, size)) r.fail("truncated symbol table");
    if (size > kMaxTableSize)
      r.fail("symbol table of " + std::to_string(size) + " bytes: far more than an image has");
    // Section 0 is the reserved null section, so a link of 0 means no string table; a link past
    // the last header is treated alike.
    const auto linked = link == 0 || link >= h.shnum ? std::vector<std::uint8_t>{} : section(link);
    if (linked.empty() || u32(linked, 4) != kShtStrtab)
      r.fail("symbol table without a string table (section " + std::to_string(link) + ")");
    const std::uint32_t str_offset = u32(linked, 16), str_size = u32(linked, 20);
    if (!r.within(str_offset, str_size)) r.fail("truncated string table");
    if (str_size > kMaxTableSize)
      r.fail("string table of " + std::to_string(str_size) + " bytes: far more than an image has");
    const auto table = r.part(offset, size);
    const auto string_bytes = r.part(str_offset, str_size);
    const std::span<const std::uint8_t> strings(string_bytes);

    // The division drops an incomplete last entry: a table of 40 bytes gives two symbols and its
    // last 8 bytes are ignored.
    for (std::uint32_t n = 0; n < size / kSymSize; ++n) {
      const std::size_t sym = std::size_t{n} * kSymSize;
      const std::uint32_t name = u32(table, sym), value = u32(table, sym + 4);
      const std::uint32_t sym_size = u32(table, sym + 8);
      const std::uint8_t info = table[sym + 12];
      const std::uint16_t shndx = u16(table, sym + 14);
      // The low four bits hold the type and the high four the binding. 0x12 is a function (2) with
      // global binding (1); any binding other than 0, local, counts as global below, weak
      // included.
      const std::uint8_t type = info & 0xf;
      // Unnamed and undefined symbols are skipped, as are those that stand for a section or a
      // source file.
      if (name == 0 || shndx == 0 || type == kSttSection || type == kSttFile) continue;
      if (name >= str_size) r.fail("symbol " + std::to_string(n) + ": name outside the string table");
      // The search for the terminator stays inside the table, so a name that runs to its end
      // without a zero byte is refused and not read further.
      const auto tail = strings.subspan(name);
      const auto nul = std::find(tail.begin(), tail.end(), std::uint8_t{0});
      if (nul == tail.end()) r.fail("symbol " + std::to_string(n) + ": unterminated name");
      std::string text(tail.begin(), nul);
      if (text.empty() || text[0] == '$') continue;  // mapping symbols ($t, $d) name no object
      // Bit 0 of an ARM function's value marks Thumb code and is not part of the address:
      // 0x08000101 covers bytes from 0x08000100. The symbol itself keeps the original value.
      const std::uint32_t start = type == kSttFunc ? value & ~1u : value;
      out.push_back(RawSymbol{Symbol{std::move(text), value, sym_size}, start, (info >> 4) != 0});
    }
  }
  return out;
}

}  // namespace

// The lambda copies the span, not the bytes, and is used only during this call. It does no bounds
// check because the Reader's callers have checked each range.
ElfImage ElfImage::parse(std::span<const std::uint8_t> bytes, const std::string& name) {
  return parse(
      bytes.size(),
      [bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
      },
      name);
}

ElfImage ElfImage::parse(std::uint64_t size, const Fetch& fetch, const std::string& name) {
  const Reader reader(size, fetch, name);
  const Header header = read_header(reader);
  ElfImage image;
  image.name_ = name;
  image.entry_ = header.entry;
  image.segments_ = read_segments(reader, header);

  for (RawSymbol& raw : read_symbols(reader, header)) {
    const std::size_t index = image.symbols_.size();
    // The first symbol of a name takes the entry, and a later one replaces it only if global. Of
    // several locals the first stays; of several globals the last wins.
    auto [it, fresh] = image.by_name_.try_emplace(raw.symbol.name, index);
    if (!fresh && raw.global) it->second = index;
    // A symbol without a size covers no address, so it can be found by name only. The end is
    // computed in 64 bits and capped: 0xfffffff0 plus 0x20 becomes 0xffffffff and does not wrap to
    // a small number.
    if (raw.symbol.size > 0)
      image.ranges_.push_back(
          Range{raw.start, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                               std::uint64_t{raw.start} + raw.symbol.size, 0xffff'ffffu)),
                index});
    // The move comes last because the name is still needed for the index above; the symbol lands
    // at the position stored there.
    image.symbols_.push_back(std::move(raw.symbol));
  }
  std::sort(image.ranges_.begin(), image.ranges_.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  return image;
}

// Parts are read from the open file while parse() runs, so the file must stay alive until it
// returns. Errors in opening or reading it are rethrown as ImageError, giving callers the same
// type as for a bad format.
ElfImage ElfImage::load(const std::string& path) {
  try {
    const InputFile file(path, "image");
    if (file.size() > kMaxFileSize)
      throw ImageError(file.shown() + ": " + std::to_string(file.size()) +
                       " bytes, too large for a firmware image");
    return parse(
        file.size(),
        [&file](std::uint64_t offset, std::span<std::uint8_t> out) { file.read(offset, out); },
        path);
  } catch (const InputFileError& e) {
    throw ImageError(e.what());
  }
}

std::optional<Symbol> ElfImage::symbol(std::string_view name) const {
  const auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return symbols_[it->second];
}

std::optional<Symbol> ElfImage::symbol_at(std::uint32_t address) const {
  // The innermost (latest-starting) sized symbol that holds the address.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](std::uint32_t a, const Range& r) { return a < r.start; });
  // The walk starts at the last range that begins at or before the address. With [0x100, 0x200)
  // around [0x120, 0x130), address 0x128 finds the inner one, while 0x150 steps past it to the
  // outer. An address that no range holds is compared with every range before it.
  while (it != ranges_.begin()) {
    --it;
    if (address < it->end) return symbols_[it->index];
  }
  return std::nullopt;
}

// Run addresses are searched first, over all segments, and flash load addresses only when none
// matches.
std::optional<std::uint8_t> ElfImage::initial_byte(std::uint32_t address) const {
  for (const Segment& s : segments_)
    if (address >= s.vaddr && address - s.vaddr < s.memsz) {
      const std::uint32_t at = address - s.vaddr;
      // Past the file bytes but still within memsz is the zero-filled tail.
      return at < s.bytes.size() ? s.bytes[at] : std::uint8_t{0};
    }
  // The load image of initialised data lives in flash at paddr.
  for (const Segment& s : segments_)
    if (s.paddr != s.vaddr && address >= s.paddr && address - s.paddr < s.bytes.size() &&
        holds(kFlash, s.paddr, s.bytes.size()))
      return s.bytes[address - s.paddr];
  return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::initial_word(std::uint32_t vaddr) const {
  std::uint32_t word = 0;
  // Fetching each byte on its own lets a word be unaligned, cross into an adjoining segment or
  // reach into the zero tail. Bytes 78 56 34 12 give 0x12345678, and one byte without a known
  // value makes the whole word unknown.
  for (unsigned i = 0; i < 4; ++i) {
    const auto byte = initial_byte(vaddr + i);
    if (!byte) return std::nullopt;
    word |= std::uint32_t{*byte} << (8 * i);
  }
  return word;
}

}  // namespace sim
