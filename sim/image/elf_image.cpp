#include "elf_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

// ELF32 layout: header 52 bytes, program header 32, section header 40, symbol 16.
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr std::uint16_t kEtExec = 2, kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1, kShtSymtab = 2, kShtStrtab = 3;
constexpr std::uint8_t kSttSection = 3, kSttFile = 4, kSttFunc = 2;
constexpr std::uint64_t kMaxFileSize = 256ull << 20;

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The file name as it goes into a one-line message.
std::string printable(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

struct Region {
  const char* name;
  std::uint64_t base, size;
};
constexpr Region kFlash{"flash", ElfImage::kFlashBase, ElfImage::kFlashSize};
constexpr Region kRam{"RAM", ElfImage::kRamBase, ElfImage::kRamSize};

bool holds(const Region& r, std::uint64_t address, std::uint64_t length) {
  return address >= r.base && address + length <= r.base + r.size;
}

const Region* region_of(std::uint64_t address, std::uint64_t length) {
  if (holds(kFlash, address, length)) return &kFlash;
  if (holds(kRam, address, length)) return &kRam;
  return nullptr;
}

class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, std::string name)
      : bytes_(bytes), name_(printable(name)) {}

  [[noreturn]] void fail(const std::string& problem) const {
    throw ImageError(name_ + ": " + problem);
  }
  std::uint64_t size() const { return bytes_.size(); }
  // True when [offset, offset + length) lies in the file; 64-bit sums cannot wrap here.
  bool within(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint8_t u8(std::uint64_t at) const { return bytes_[at]; }
  std::uint16_t u16(std::uint64_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
  }
  std::uint32_t u32(std::uint64_t at) const {
    return static_cast<std::uint32_t>(bytes_[at]) | static_cast<std::uint32_t>(bytes_[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes_[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes_[at + 3]) << 24;
  }
  std::span<const std::uint8_t> slice(std::uint64_t offset, std::uint64_t length) const {
    return bytes_.subspan(offset, length);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::string name_;
};

struct Header {
  std::uint32_t entry, phoff, shoff;
  std::uint16_t phentsize, phnum, shentsize, shnum;
};

Header read_header(const Reader& r) {
  static constexpr std::uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (r.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), r.slice(0, 4).begin()))
    r.fail("not an ELF file");
  if (r.size() < kEhdrSize) r.fail("truncated ELF header (" + std::to_string(r.size()) + " bytes)");
  if (r.u8(4) != 1) r.fail("not ELF32 (class " + std::to_string(r.u8(4)) + ")");
  if (r.u8(5) != 1) r.fail("not little-endian (data encoding " + std::to_string(r.u8(5)) + ")");
  if (r.u16(18) != kEmArm) r.fail("not an ARM image (machine " + std::to_string(r.u16(18)) + ")");
  if (r.u16(16) != kEtExec) r.fail("not an executable (type " + std::to_string(r.u16(16)) + ")");
  return Header{r.u32(24), r.u32(28), r.u32(32), r.u16(42), r.u16(44), r.u16(46), r.u16(48)};
}

std::vector<Segment> read_segments(const Reader& r, const Header& h) {
  if (h.phnum == 0) r.fail("no program headers");
  if (h.phentsize < kPhdrSize) r.fail("bad program header size " + std::to_string(h.phentsize));
  if (!r.within(h.phoff, std::uint64_t{h.phnum} * h.phentsize))
    r.fail("truncated program headers (" + std::to_string(h.phnum) + " at offset " + hex(h.phoff) +
           ")");

  std::vector<Segment> segments;
  for (unsigned i = 0; i < h.phnum; ++i) {
    const std::uint64_t at = h.phoff + std::uint64_t{i} * h.phentsize;
    if (r.u32(at) != kPtLoad) continue;
    const std::uint32_t offset = r.u32(at + 4), vaddr = r.u32(at + 8), paddr = r.u32(at + 12);
    const std::uint32_t filesz = r.u32(at + 16), memsz = r.u32(at + 20);
    const std::string seg = "segment " + std::to_string(i) + ": ";
    if (filesz > memsz)
      r.fail(seg + "file size " + hex(filesz) + " exceeds memory size " + hex(memsz));
    if (!r.within(offset, filesz))
      r.fail(seg + "truncated (" + hex(filesz) + " bytes at offset " + hex(offset) +
             ", file has " + hex(r.size()) + ")");
    if (memsz == 0) continue;
    if (filesz > 0) {
      const Region* load = region_of(paddr, filesz);
      if (!load)
        r.fail(seg + "load range " + hex(paddr) + ".." + hex(std::uint64_t{paddr} + filesz) +
               " is outside flash and RAM");
      if (load == &kRam && !holds(kRam, paddr, memsz))
        r.fail(seg + hex(memsz) + " bytes at " + hex(paddr) + " do not fit RAM");
    }
    if (!region_of(vaddr, memsz))
      r.fail(seg + "address range " + hex(vaddr) + ".." + hex(std::uint64_t{vaddr} + memsz) +
             " is outside flash and RAM");
    const auto bytes = r.slice(offset, filesz);
    segments.push_back(Segment{vaddr, paddr, memsz, {bytes.begin(), bytes.end()}});
  }
  if (segments.empty()) r.fail("no loadable segment");

  // Two segments on the same bytes (at load or at run time) make a broken image.
  for (std::size_t a = 0; a < segments.size(); ++a)
    for (std::size_t b = a + 1; b < segments.size(); ++b) {
      const auto& s = segments[a];
      const auto& t = segments[b];
      const std::uint64_t s_end = std::uint64_t{s.paddr} + s.bytes.size();
      const std::uint64_t t_end = std::uint64_t{t.paddr} + t.bytes.size();
      if (s.paddr < t_end && t.paddr < s_end)
        r.fail("segments overlap at " + hex(std::max(s.paddr, t.paddr)));
      const std::uint64_t s_run_end = std::uint64_t{s.vaddr} + s.memsz;
      const std::uint64_t t_run_end = std::uint64_t{t.vaddr} + t.memsz;
      if (s.vaddr < t_run_end && t.vaddr < s_run_end)
        r.fail("segments overlap at " + hex(std::max(s.vaddr, t.vaddr)));
    }
  return segments;
}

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
  auto section = [&](unsigned index) { return h.shoff + std::uint64_t{index} * h.shentsize; };

  for (unsigned i = 0; i < h.shnum; ++i) {
    const std::uint64_t sh = section(i);
    if (r.u32(sh + 4) != kShtSymtab) continue;
    const std::uint32_t offset = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
    const std::uint32_t entsize = r.u32(sh + 36);
    if (entsize != kSymSize) r.fail("bad symbol entry size " + std::to_string(entsize));
    if (!r.within(offset, size)) r.fail("truncated symbol table");
    if (link == 0 || link >= h.shnum || r.u32(section(link) + 4) != kShtStrtab)
      r.fail("symbol table without a string table (section " + std::to_string(link) + ")");
    const std::uint32_t str_offset = r.u32(section(link) + 16), str_size = r.u32(section(link) + 20);
    if (!r.within(str_offset, str_size)) r.fail("truncated string table");
    const auto strings = r.slice(str_offset, str_size);

    for (std::uint32_t n = 0; n < size / kSymSize; ++n) {
      const std::uint64_t sym = offset + std::uint64_t{n} * kSymSize;
      const std::uint32_t name = r.u32(sym), value = r.u32(sym + 4), sym_size = r.u32(sym + 8);
      const std::uint8_t info = r.u8(sym + 12);
      const std::uint16_t shndx = r.u16(sym + 14);
      const std::uint8_t type = info & 0xf;
      if (name == 0 || shndx == 0 || type == kSttSection || type == kSttFile) continue;
      if (name >= str_size) r.fail("symbol " + std::to_string(n) + ": name outside the string table");
      const auto tail = strings.subspan(name);
      const auto nul = std::find(tail.begin(), tail.end(), std::uint8_t{0});
      if (nul == tail.end()) r.fail("symbol " + std::to_string(n) + ": unterminated name");
      std::string text(tail.begin(), nul);
      if (text.empty() || text[0] == '$') continue;  // mapping symbols ($t, $d) name no object
      const std::uint32_t start = type == kSttFunc ? value & ~1u : value;
      out.push_back(RawSymbol{Symbol{std::move(text), value, sym_size}, start, (info >> 4) != 0});
    }
  }
  return out;
}

}  // namespace

ElfImage ElfImage::parse(std::span<const std::uint8_t> bytes, const std::string& name) {
  const Reader reader(bytes, name);
  const Header header = read_header(reader);
  ElfImage image;
  image.name_ = name;
  image.entry_ = header.entry;
  image.segments_ = read_segments(reader, header);

  for (RawSymbol& raw : read_symbols(reader, header)) {
    const std::size_t index = image.symbols_.size();
    auto [it, fresh] = image.by_name_.try_emplace(raw.symbol.name, index);
    if (!fresh && raw.global) it->second = index;
    if (raw.symbol.size > 0)
      image.ranges_.push_back(
          Range{raw.start, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                               std::uint64_t{raw.start} + raw.symbol.size, 0xffff'ffffu)),
                index});
    image.symbols_.push_back(std::move(raw.symbol));
  }
  std::sort(image.ranges_.begin(), image.ranges_.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  return image;
}

ElfImage ElfImage::load(const std::string& path) {
  const std::string shown = printable(path);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    throw ImageError(shown + ": cannot open (" + std::strerror(ENOENT) + ")");
  if (std::filesystem::is_directory(status)) throw ImageError(shown + ": is a directory");

  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(shown + ": cannot open (" + std::strerror(errno) + ")");
  std::vector<std::uint8_t> bytes;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (bytes.size() > kMaxFileSize) throw ImageError(shown + ": too large for a firmware image");
  }
  if (in.bad()) throw ImageError(shown + ": read error");
  return parse(bytes, path);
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
  while (it != ranges_.begin()) {
    --it;
    if (address < it->end) return symbols_[it->index];
  }
  return std::nullopt;
}

std::optional<std::uint8_t> ElfImage::initial_byte(std::uint32_t address) const {
  for (const Segment& s : segments_)
    if (address >= s.vaddr && address - s.vaddr < s.memsz) {
      const std::uint32_t at = address - s.vaddr;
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
  for (unsigned i = 0; i < 4; ++i) {
    const auto byte = initial_byte(vaddr + i);
    if (!byte) return std::nullopt;
    word |= std::uint32_t{*byte} << (8 * i);
  }
  return word;
}

}  // namespace sim
