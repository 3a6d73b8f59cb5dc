// The built image as the chip sees it at reset: vector table, the symbols the board and the
// tests rely on, the initial values in the image, and the flash and RAM budgets.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/elf_image.h"

namespace {

constexpr std::uint32_t kFlash = 0x0800'0000;
// A Cortex-M0 table has 16 core words followed by 32 interrupt words.
constexpr std::uint32_t kVectorWords = 48;

// The image is loaded once and shared by all tests of the suite, which only read it. Each lookup
// helper records a non-fatal failure and returns a substitute value, so one missing symbol does
// not stop the remaining checks of a test.
class ImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the file image_ stays empty, which is what SetUp tests for.
    if (std::filesystem::exists(SINUVO_FIRMWARE_ELF)) image_ = sim::ElfImage::load(SINUVO_FIRMWARE_ELF);
  }
  static void TearDownTestSuite() { image_.reset(); }

  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the bodies and helpers may
    // dereference image_ without checking it.
    if (!image_) GTEST_SKIP() << "no firmware image at " << SINUVO_FIRMWARE_ELF << " (build the firmware preset first)";
  }

  static std::uint32_t address_of(const std::string& name) {
    const auto symbol = image_->symbol(name);
    EXPECT_TRUE(symbol.has_value()) << "symbol " << name << " missing";
    return symbol ? symbol->value : 0;
  }
  static std::uint32_t initial_word(std::uint32_t address) {
    const auto word = image_->initial_word(address);
    EXPECT_TRUE(word.has_value()) << "no initial contents at 0x" << std::hex << address;
    // The substitute value differs from the values the tests expect, so the comparison that
    // follows fails as well.
    return word.value_or(0xDEADBEEF);
  }
  // Words are four bytes apart: vector 11 is read from 0x0800002C.
  static std::uint32_t vector(std::uint32_t index) { return initial_word(kFlash + 4 * index); }

  static inline std::optional<sim::ElfImage> image_;
};

TEST_F(ImageTest, VectorTableStartsFlashWithTheInitialStackPointer) {
  EXPECT_EQ(address_of("g_pfnVectors"), kFlash);
  EXPECT_EQ(image_->symbol("g_pfnVectors")->size, kVectorWords * 4);
  // RAM starts at 0x20000000 and the stack grows down from its end, 0x1800 bytes or 6 KiB higher.
  EXPECT_EQ(vector(0), 0x2000'1800u);
  EXPECT_EQ(vector(0), address_of("_estack"));
  EXPECT_EQ(image_->entry(), address_of("Reset_Handler"));
}

// The listed slots are checked first and marked; each remaining word must then hold the catch-all.
// A newly handled interrupt therefore has to be added to the list, or the second loop fails on it.
TEST_F(ImageTest, EveryVectorHoldsItsHandlerZeroOrTheCatchAll) {
  struct Slot {
    std::uint32_t index;
    const char* handler;  // nullptr: reserved, holds 0
  };
  // Interrupt n sits at index 16 + n, after the core words, so DMA1 channels 2 and 3 (IRQ 10) use
  // word 26.
  const Slot named[] = {
      {1, "Reset_Handler"},   {2, "NMI_Handler"},      {3, "HardFault_Handler"},
      {11, "SVC_Handler"},    {14, "PendSV_Handler"},  {15, "SysTick_Handler"},
      {16 + 10, "DMA1_Channel2_3_IRQHandler"},         {16 + 11, "DMA1_Channel4_5_IRQHandler"},
      {4, nullptr},  {5, nullptr},  {6, nullptr},  {7, nullptr},  {8, nullptr},  {9, nullptr},
      {10, nullptr}, {12, nullptr}, {13, nullptr}, {16 + 17, nullptr}, {16 + 18, nullptr},
      {16 + 20, nullptr}, {16 + 24, nullptr}, {16 + 29, nullptr},
  };
  // Bit 0 of a vector selects Thumb state, the only one this core runs, so it is added to the
  // plain symbol address before comparing.
  const std::uint32_t catch_all = address_of("Default_Handler") | 1u;
  // The initialiser sets only element 0; the others start as false.
  bool listed[kVectorWords] = {true};  // word 0 is the stack pointer
  for (const Slot& slot : named) {
    listed[slot.index] = true;
    const std::uint32_t want = slot.handler ? (address_of(slot.handler) | 1u) : 0u;
    EXPECT_EQ(vector(slot.index), want) << "vector " << slot.index << " (" << (slot.handler ? slot.handler : "reserved")
                                        << ")";
  }
  for (std::uint32_t i = 1; i < kVectorWords; ++i) {
    if (!listed[i]) {
      // Words 1 to 15 are all in the list, so i is at least 16 here and the unsigned i - 16 in the
      // message cannot wrap.
      EXPECT_EQ(vector(i), catch_all) << "vector " << i << " (IRQ " << i - 16 << ")";
    }
  }
}

// A weak alias left in place would send the tick or a stream's interrupt to the catch-all loop.
TEST_F(ImageTest, TickAndStreamInterruptsHaveTheirOwnHandlers) {
  // Both sides are symbol addresses, so no Thumb bit is added. A missing handler would give 0 and
  // pass the comparison, but address_of has already recorded the failure.
  const std::uint32_t catch_all = address_of("Default_Handler");
  for (const char* name : {"SysTick_Handler", "DMA1_Channel2_3_IRQHandler", "DMA1_Channel4_5_IRQHandler"}) {
    EXPECT_NE(address_of(name), catch_all) << name;
  }
}

TEST_F(ImageTest, InitialValuesAreInTheImage) {
  struct Initial {
    const char* name;
    std::uint32_t value;
  };
  // The two destination addresses are the channel 1 compare registers of TIM3 and TIM14, offset
  // 0x34 in each timer's block.
  const Initial table[] = {
      {"DestAddress1", 0x4000'0434}, {"DestAddress2", 0x4000'2034}, {"TIM1_Ticks", 1},
      {"TIM2_Ticks", 1},             {"SystemCoreClock", 8'000'000}, {"uwTickPrio", 4},
      {"uwTick", 0},
  };
  for (const Initial& want : table) EXPECT_EQ(initial_word(address_of(want.name)), want.value) << want.name;

  const std::uint32_t freq = address_of("uwTickFreq");
  // uwTickFreq is a single byte, so its aligned word is read and shifted. In this little-endian
  // image a byte at an address ending in 2 is reached by shifting 16 bits.
  EXPECT_EQ((initial_word(freq & ~3u) >> (8 * (freq & 3u))) & 0xFFu, 1u) << "uwTickFreq";
}

TEST_F(ImageTest, TablesAndHandlesLiveInRam) {
  const std::uint32_t sdata = address_of("_sdata"), edata = address_of("_edata");
  const std::uint32_t sbss = address_of("_sbss"), ebss = address_of("_ebss");
  const auto wave = image_->symbol("Wave");
  ASSERT_TRUE(wave.has_value());
  EXPECT_EQ(wave->size, 256u * 4);
  EXPECT_GE(wave->value, sdata);
  // _edata is one past the last byte, so a table ending exactly there is still inside.
  EXPECT_LE(wave->value + wave->size, edata) << "Wave must be initialised data";

  for (const char* handle : {"htim1", "htim2", "htim3", "htim14", "hdma_tim1_ch1", "hdma_tim2_ch1", "hadc", "huart2"}) {
    const std::uint32_t at = address_of(handle);
    // The range is half open, and a missing symbol reads as 0, which lies below _sbss and fails
    // here too.
    EXPECT_TRUE(at >= sbss && at < ebss) << handle << " must be zero-initialised";
    EXPECT_EQ(initial_word(at), 0u) << handle;
  }
  for (const char* name : {"main", "Reset_Handler", "SystemInit", "Error_Handler", "HAL_Delay", "HAL_IncTick"}) {
    EXPECT_TRUE(image_->symbol(name).has_value()) << name;
  }
}

TEST_F(ImageTest, BudgetsHold) {
  const std::uint32_t sdata = address_of("_sdata"), ebss = address_of("_ebss"), estack = address_of("_estack");
  EXPECT_EQ(sdata, 0x2000'0000u);
  EXPECT_EQ(estack, 0x2000'1800u);
  EXPECT_LE(address_of("_eflash") - kFlash, 8u * 1024) << "flash used";
  // With 6144 bytes of RAM, this cap leaves at least 4394 for the stack, which satisfies the two
  // limits below.
  EXPECT_LE(ebss - sdata, 1750u) << ".data + .bss";
  EXPECT_GE(estack - ebss, 4u * 1024) << "stack room";
  EXPECT_GE(estack - ebss, 512u + 1024u) << "heap and stack reservation";

  // The flash image is what is loaded below the end of flash data.
  for (const sim::Segment& segment : image_->segments()) {
    // The load address is used, not the run address, so initialised data counts where it is stored
    // in flash.
    if (segment.paddr >= kFlash && segment.paddr < kFlash + 32 * 1024) {
      // The flash budget is measured up to _eflash; a segment ending beyond it would escape that
      // check.
      EXPECT_LE(segment.paddr + segment.bytes.size(), address_of("_eflash"));
    }
  }
}

TEST_F(ImageTest, NothingAllocates) {
  for (const char* name : {"malloc", "_malloc_r", "_sbrk", "free", "operator new"}) {
    EXPECT_FALSE(image_->symbol(name).has_value()) << name << " is linked";
  }
}

// Beside the image: the raw and hex images, the map, the size report and main's own object.
TEST_F(ImageTest, BuildOutputsSitBesideTheImage) {
  const std::filesystem::path dir = std::filesystem::path(SINUVO_FIRMWARE_ELF).parent_path();
  for (const char* name : {"sinuvo.bin", "sinuvo.hex", "sinuvo.map", "sinuvo.size.txt", "main.o"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  std::ifstream in(dir / "main.o", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<unsigned char> head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Offsets up to 18 are indexed below, so a short file must end the test here.
  ASSERT_GE(head.size(), 20u);
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
  // escape.
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "\x7f" "ELF");
  // ELF keeps the object type at offset 16 and the machine at 18, both little-endian, so their low
  // bytes are enough for these small values.
  EXPECT_EQ(head[16], 1u) << "main.o must be a relocatable object (ET_REL)";
  EXPECT_EQ(head[18], 40u) << "for ARM (EM_ARM)";

  // The raw image is the flash contents from the vector table to the end of the data image.
  EXPECT_EQ(std::filesystem::file_size(dir / "sinuvo.bin"), address_of("_eflash") - kFlash);
}

// Full debug information, naming its sources from the checkout and nothing of the folders
// the image was built in, so that the same sources give the same image anywhere.
TEST_F(ImageTest, DebugInformationNamesSourcesFromTheCheckout) {
  std::ifstream in(SINUVO_FIRMWARE_ELF, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Section names are stored as plain text in the ELF file, so a byte search finds them.
  for (const char* section : {".debug_info", ".debug_line", ".debug_frame", ".debug_macro"}) {
    EXPECT_NE(bytes.find(section), std::string::npos) << section << " missing";
  }
  // The terminating zero makes the match end at the file name, so a longer name that merely begins
  // this way does not count.
  EXPECT_NE(bytes.find(std::string("Core/Src/main.cpp") + '\0'), std::string::npos);
  EXPECT_EQ(bytes.find(SINUVO_SOURCE_DIR), std::string::npos) << "the checkout's path is in the image";
  const std::string build_dir = std::filesystem::path(SINUVO_FIRMWARE_ELF).parent_path().string();
  EXPECT_EQ(bytes.find(build_dir), std::string::npos) << "the build folder's path is in the image";
}

}  // namespace
