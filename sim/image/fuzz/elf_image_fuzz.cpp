// libFuzzer entry: any byte string is either a loadable image or an ImageError.
#include <cstddef>
#include <cstdint>

#include "image/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto image = sim::ElfImage::parse({data, size}, "fuzz.elf");
    for (const auto& s : image.segments()) (void)image.initial_word(s.vaddr);
    for (const auto& s : image.symbols()) (void)image.symbol_at(s.value);
  } catch (const sim::ImageError&) {
  }
  return 0;
}
