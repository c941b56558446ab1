#include "FlashChips.h"

#include <algorithm>
#include <iterator>

// Manufacturer, capacity code, memory type, legacy code, name, row, and the
// geometry: page size, sector size, sectors per block, blocks. Row 1
// ("AMIC__A25Q032", 32 Mbit) has the geometry of the other chips with capacity
// code 0x16: 256-byte pages, 64 KB sectors, one sector per block, 64 blocks.
// The row order is the device's: it reports a row index.
constexpr FlashChipInfo g_flashChips[] = {
    {0x37, 0x16, 0x30, 0x15, "AMIC__A25L032", 0, {256, 65536, 1, 64}},
    {0x37, 0x16, 0x40, 0x15, "AMIC__A25Q032", 1, {256, 65536, 1, 64}},
    {0x1F, 0x00, 0x46, 0xFF, "ATMEL_AT26DF161", 2, {256, 65536, 1, 32}},
    {0x1F, 0x00, 0x47, 0xFF, "ATMEL__AT26D321", 3, {256, 65536, 1, 64}},
    {0x68, 0x17, 0x40, 0x16, "BY_25Q64AS", 4, {256, 65536, 1, 128}},
    {0x68, 0x18, 0x40, 0x17, "BY_25Q128AS", 5, {256, 65536, 1, 256}},
    {0x1C, 0x16, 0x20, 0x15, "EON__EN25P32", 6, {256, 65536, 1, 64}},
    {0x1C, 0x15, 0x20, 0x34, "EON__EN25B16", 7, {256, 65536, 1, 32}},
    {0x1C, 0x16, 0x20, 0x35, "EON__EN25B32", 8, {256, 65536, 1, 64}},
    {0x1C, 0x17, 0x20, 0x36, "EON__EN25B64", 9, {256, 65536, 1, 128}},
    {0x1C, 0x15, 0x31, 0x14, "EON__EN25F16", 10, {256, 65536, 1, 32}},
    {0x1C, 0x16, 0x31, 0x15, "EON__EN25F32", 11, {256, 65536, 1, 64}},
    {0x1C, 0x15, 0x30, 0x14, "EON_EN25Q16", 12, {256, 65536, 1, 32}},
    {0x1C, 0x16, 0x30, 0x15, "EON_EN25Q32A", 13, {256, 65536, 1, 64}},
    {0x1C, 0x14, 0x31, 0x13, "EON_EN25F80", 14, {256, 65536, 1, 16}},
    {0x1C, 0x14, 0x30, 0x13, "EON_EN25Q80A", 15, {256, 65536, 1, 16}},
    {0x1C, 0x17, 0x30, 0x16, "EON_EN25Q64", 16, {256, 65536, 1, 128}},
    {0x1C, 0x16, 0x70, 0x15, "EON_EN25QH32", 17, {256, 65536, 1, 64}},
    {0x4A, 0x15, 0x32, 0x14, "ES__ES25M16A", 18, {256, 65536, 1, 32}},
    {0x8C, 0x15, 0x20, 0x14, "ESMT_F25L16PA", 19, {256, 65536, 1, 32}},
    {0x8C, 0x16, 0x41, 0x15, "ESMT_F25L32Q", 20, {256, 65536, 1, 64}},
    {0xC2, 0x15, 0x20, 0x14, "MX__25L1605A", 21, {256, 65536, 1, 32}},
    {0xC2, 0x16, 0x20, 0x15, "MX__25L3205D", 22, {256, 65536, 1, 64}},
    {0xC2, 0x16, 0x5E, 0x5E, "MX__25L3235D", 23, {256, 65536, 1, 64}},
    {0xC2, 0x15, 0x24, 0x24, "MX__25L1635D", 24, {256, 65536, 1, 32}},
    {0xC2, 0x17, 0x20, 0x16, "MX_25L6445E", 25, {256, 65536, 1, 128}},
    {0xC2, 0x18, 0x20, 0x17, "MX_25L12835F", 26, {256, 65536, 1, 256}},
    {0xC2, 0x19, 0x20, 0x18, "MX_25L25735F", 27, {256, 65536, 1, 512}},
    {0xC2, 0x1A, 0x20, 0x19, "MX_25L51245G", 28, {256, 65536, 1, 1024}},
    {0xC8, 0x17, 0x40, 0x16, "GD_GD25Q64B", 29, {256, 65536, 1, 128}},
    {0xC8, 0x16, 0x40, 0x15, "GD_GD25Q32", 30, {256, 65536, 1, 64}},
    {0xC8, 0x15, 0x40, 0x14, "GD_GD25Q16", 31, {256, 65536, 1, 32}},
    {0xC8, 0x18, 0x40, 0x17, "GD_GD25Q128C", 32, {256, 4096, 16, 256}},
    {0xC8, 0x20, 0x40, 0x19, "GD_GD25Q512MC", 33, {256, 4096, 16, 1024}},
    {0x20, 0x12, 0x20, 0xFF, "NUMON_M25P20", 34, {256, 65536, 1, 4}},
    {0x20, 0x16, 0x20, 0xFF, "NUMON_M25P32", 35, {256, 65536, 1, 64}},
    {0x01, 0x14, 0x02, 0xFF, "SPAN_S25FL016A", 36, {256, 65536, 1, 32}},
    {0x01, 0x15, 0x02, 0xFF, "SPAN_S25FL032A", 37, {256, 65536, 1, 64}},
    {0xBF, 0x41, 0x25, 0x41, "SST_25VF016B", 38, {512, 65536, 1, 32}},
    {0xEF, 0x15, 0x30, 0x14, "WIN__W25X16A", 39, {256, 65536, 1, 32}},
    {0xEF, 0x16, 0x30, 0x15, "WIN_W25X32V", 40, {256, 65536, 1, 64}},
    {0xEF, 0x16, 0x40, 0x15, "WIN_W25Q32BV", 41, {256, 65536, 1, 64}},
    {0xEF, 0x17, 0x40, 0x16, "WIN__W25Q64BV", 42, {256, 65536, 1, 128}},
    {0x5E, 0x18, 0x40, 0x17, "ZB_25VQ128", 43, {256, 65536, 1, 256}},
};

static_assert(std::size(g_flashChips) == FLASH_CHIP_COUNT, "the device reports one of 44 rows");

constexpr bool RowsInOrder()
{
    for (uint32_t i = 0; i < FLASH_CHIP_COUNT; ++i) {
        const FlashChipInfo& row = g_flashChips[i];
        if (row.Index != i || row.Geometry.SectorSize == 0 || row.Geometry.PageSize == 0)
            return false;
    }
    return true;
}
static_assert(RowsInOrder(), "each row stands at its own index with a usable geometry");

void GetFlashGeometry(FlashGeometry* geometry, const FlashChipInfo& chip)
{
    if (!geometry || chip.Index >= FLASH_CHIP_COUNT)
        return;
    *geometry = chip.Geometry;
}

uint32_t LargestFlashChipSize()
{
    uint64_t largest = 0;
    for (const FlashChipInfo& row : g_flashChips) {
        const FlashGeometry& g = row.Geometry;
        largest = std::max<uint64_t>(largest, static_cast<uint64_t>(g.SectorSize) * g.SectorsPerBlock *
                                                  g.TotalBlocks);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(largest, 0xFFFFFFFEu));
}
