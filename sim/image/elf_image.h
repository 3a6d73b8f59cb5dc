#pragma once
// A firmware image as the board loads it: the PT_LOAD segments of an ARM ELF32
// executable and its symbol table. Anything else is refused with an ImageError.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim {

// Its message is one line: "<file>: <what is wrong>", the file name shown with its
// control bytes escaped.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Segment {
  std::uint32_t vaddr, paddr, memsz;
  std::vector<std::uint8_t> bytes;  // the file image (p_filesz bytes), written at paddr
};

struct Symbol {
  std::string name;
  std::uint32_t value, size;
};

class ElfImage {
 public:
  // A regular file only, read header first: the parts the headers point at are read
  // once the headers have been found possible for this chip. Throws ImageError.
  static ElfImage load(const std::string& path);
  static ElfImage parse(std::span<const std::uint8_t> bytes, const std::string& name);
  // From a file of `size` bytes that `fetch` reads in parts (each within the file).
  using Fetch = std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)>;
  static ElfImage parse(std::uint64_t size, const Fetch& fetch, const std::string& name);

  const std::vector<Segment>& segments() const { return segments_; }  // PT_LOAD only
  std::uint32_t entry() const { return entry_; }
  std::optional<Symbol> symbol(std::string_view name) const;
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // Symbol containing an address (functions: value & ~1 .. + size), for names in reports.
  std::optional<Symbol> symbol_at(std::uint32_t address) const;
  // Load-time value of the word at a virtual address: flash contents, or the initial value
  // of initialised RAM data (from the segment whose vaddr range holds it, bytes from its
  // file image; zero beyond the file image, as the reset code clears it).
  std::optional<std::uint32_t> initial_word(std::uint32_t vaddr) const;
  const std::string& name() const { return name_; }

  // Where a segment may be loaded.
  static constexpr std::uint32_t kFlashBase = 0x0800'0000, kFlashSize = 32 * 1024;
  static constexpr std::uint32_t kRamBase = 0x2000'0000, kRamSize = 6 * 1024;

 private:
  struct Range {  // address range of a symbol, for symbol_at
    std::uint32_t start, end;
    std::size_t index;
  };
  std::optional<std::uint8_t> initial_byte(std::uint32_t address) const;

  std::string name_;
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
  std::unordered_map<std::string, std::size_t> by_name_;  // globals win over locals
  std::vector<Range> ranges_;                             // sorted by start
};

}  // namespace sim
