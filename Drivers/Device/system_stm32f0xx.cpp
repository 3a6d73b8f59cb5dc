// Core clock bookkeeping. The clock stays as reset leaves it (8 MHz HSI) until the
// application's clock set-up switches it.
#include "stm32f042x6.h"

extern "C" {
uint32_t SystemCoreClock = 8000000U;

// Right shifts of the AHB and APB prescalers, indexed by their CFGR field values.
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

void SystemInit(void) {}
}
