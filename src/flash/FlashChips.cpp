/*
 * Holds the fixed table of flash chips that the device can report by row index, and checks it at
 * compile time. The table must have exactly FLASH_CHIP_COUNT rows, each row's Index must equal its
 * position, and each row's page and sector sizes must be nonzero. Callers reach a chip by the row
 * index the device answers and copy its geometry through GetFlashGeometry. They size image, dump
 * and transfer buffers from LargestFlashChipSize. Every row is constexpr, so the size scan is the
 * only thing computed at run time.
 */
#include "FlashChips.h"

#include <algorithm>
#include <iterator>

// One row per chip, in the device's row order (it reports a row index). Row 1
// ("AMIC__A25Q032", 32 Mbit) has the geometry of the other chips with capacity
// code 0x16: 256-byte pages, 64 KB sectors, one sector per block, 64 blocks.
constexpr FlashChipInfo g_flashChips[] = {
    {.ManufacturerId = 0x37, .Capacity = 0x16, .MemoryType = 0x30, .LegacyId = 0x15,
     .Name = "AMIC__A25L032", .Index = 0,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x37, .Capacity = 0x16, .MemoryType = 0x40, .LegacyId = 0x15,
     .Name = "AMIC__A25Q032", .Index = 1,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x1F, .Capacity = 0x00, .MemoryType = 0x46, .LegacyId = 0xFF,
     .Name = "ATMEL_AT26DF161", .Index = 2,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0x1F, .Capacity = 0x00, .MemoryType = 0x47, .LegacyId = 0xFF,
     .Name = "ATMEL__AT26D321", .Index = 3,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x68, .Capacity = 0x17, .MemoryType = 0x40, .LegacyId = 0x16,
     .Name = "BY_25Q64AS", .Index = 4,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 128}},
    {.ManufacturerId = 0x68, .Capacity = 0x18, .MemoryType = 0x40, .LegacyId = 0x17,
     .Name = "BY_25Q128AS", .Index = 5,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 256}},
    {.ManufacturerId = 0x1C, .Capacity = 0x16, .MemoryType = 0x20, .LegacyId = 0x15,
     .Name = "EON__EN25P32", .Index = 6,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x1C, .Capacity = 0x15, .MemoryType = 0x20, .LegacyId = 0x34,
     .Name = "EON__EN25B16", .Index = 7,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0x1C, .Capacity = 0x16, .MemoryType = 0x20, .LegacyId = 0x35,
     .Name = "EON__EN25B32", .Index = 8,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x1C, .Capacity = 0x17, .MemoryType = 0x20, .LegacyId = 0x36,
     .Name = "EON__EN25B64", .Index = 9,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 128}},
    {.ManufacturerId = 0x1C, .Capacity = 0x15, .MemoryType = 0x31, .LegacyId = 0x14,
     .Name = "EON__EN25F16", .Index = 10,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0x1C, .Capacity = 0x16, .MemoryType = 0x31, .LegacyId = 0x15,
     .Name = "EON__EN25F32", .Index = 11,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x1C, .Capacity = 0x15, .MemoryType = 0x30, .LegacyId = 0x14,
     .Name = "EON_EN25Q16", .Index = 12,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0x1C, .Capacity = 0x16, .MemoryType = 0x30, .LegacyId = 0x15,
     .Name = "EON_EN25Q32A", .Index = 13,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x1C, .Capacity = 0x14, .MemoryType = 0x31, .LegacyId = 0x13,
     .Name = "EON_EN25F80", .Index = 14,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 16}},
    {.ManufacturerId = 0x1C, .Capacity = 0x14, .MemoryType = 0x30, .LegacyId = 0x13,
     .Name = "EON_EN25Q80A", .Index = 15,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 16}},
    {.ManufacturerId = 0x1C, .Capacity = 0x17, .MemoryType = 0x30, .LegacyId = 0x16,
     .Name = "EON_EN25Q64", .Index = 16,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 128}},
    {.ManufacturerId = 0x1C, .Capacity = 0x16, .MemoryType = 0x70, .LegacyId = 0x15,
     .Name = "EON_EN25QH32", .Index = 17,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x4A, .Capacity = 0x15, .MemoryType = 0x32, .LegacyId = 0x14,
     .Name = "ES__ES25M16A", .Index = 18,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0x8C, .Capacity = 0x15, .MemoryType = 0x20, .LegacyId = 0x14,
     .Name = "ESMT_F25L16PA", .Index = 19,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0x8C, .Capacity = 0x16, .MemoryType = 0x41, .LegacyId = 0x15,
     .Name = "ESMT_F25L32Q", .Index = 20,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0xC2, .Capacity = 0x15, .MemoryType = 0x20, .LegacyId = 0x14,
     .Name = "MX__25L1605A", .Index = 21,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0xC2, .Capacity = 0x16, .MemoryType = 0x20, .LegacyId = 0x15,
     .Name = "MX__25L3205D", .Index = 22,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0xC2, .Capacity = 0x16, .MemoryType = 0x5E, .LegacyId = 0x5E,
     .Name = "MX__25L3235D", .Index = 23,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0xC2, .Capacity = 0x15, .MemoryType = 0x24, .LegacyId = 0x24,
     .Name = "MX__25L1635D", .Index = 24,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0xC2, .Capacity = 0x17, .MemoryType = 0x20, .LegacyId = 0x16,
     .Name = "MX_25L6445E", .Index = 25,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 128}},
    {.ManufacturerId = 0xC2, .Capacity = 0x18, .MemoryType = 0x20, .LegacyId = 0x17,
     .Name = "MX_25L12835F", .Index = 26,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 256}},
    {.ManufacturerId = 0xC2, .Capacity = 0x19, .MemoryType = 0x20, .LegacyId = 0x18,
     .Name = "MX_25L25735F", .Index = 27,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 512}},
    {.ManufacturerId = 0xC2, .Capacity = 0x1A, .MemoryType = 0x20, .LegacyId = 0x19,
     .Name = "MX_25L51245G", .Index = 28,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 1024}},
    {.ManufacturerId = 0xC8, .Capacity = 0x17, .MemoryType = 0x40, .LegacyId = 0x16,
     .Name = "GD_GD25Q64B", .Index = 29,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 128}},
    {.ManufacturerId = 0xC8, .Capacity = 0x16, .MemoryType = 0x40, .LegacyId = 0x15,
     .Name = "GD_GD25Q32", .Index = 30,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0xC8, .Capacity = 0x15, .MemoryType = 0x40, .LegacyId = 0x14,
     .Name = "GD_GD25Q16", .Index = 31,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0xC8, .Capacity = 0x18, .MemoryType = 0x40, .LegacyId = 0x17,
     .Name = "GD_GD25Q128C", .Index = 32,
     .Geometry = {.PageSize = 256, .SectorSize = 4096, .SectorsPerBlock = 16, .TotalBlocks = 256}},
    {.ManufacturerId = 0xC8, .Capacity = 0x20, .MemoryType = 0x40, .LegacyId = 0x19,
     .Name = "GD_GD25Q512MC", .Index = 33,
     .Geometry = {.PageSize = 256, .SectorSize = 4096, .SectorsPerBlock = 16, .TotalBlocks = 1024}},
    {.ManufacturerId = 0x20, .Capacity = 0x12, .MemoryType = 0x20, .LegacyId = 0xFF,
     .Name = "NUMON_M25P20", .Index = 34,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 4}},
    {.ManufacturerId = 0x20, .Capacity = 0x16, .MemoryType = 0x20, .LegacyId = 0xFF,
     .Name = "NUMON_M25P32", .Index = 35,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0x01, .Capacity = 0x14, .MemoryType = 0x02, .LegacyId = 0xFF,
     .Name = "SPAN_S25FL016A", .Index = 36,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0x01, .Capacity = 0x15, .MemoryType = 0x02, .LegacyId = 0xFF,
     .Name = "SPAN_S25FL032A", .Index = 37,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0xBF, .Capacity = 0x41, .MemoryType = 0x25, .LegacyId = 0x41,
     .Name = "SST_25VF016B", .Index = 38,
     .Geometry = {.PageSize = 512, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0xEF, .Capacity = 0x15, .MemoryType = 0x30, .LegacyId = 0x14,
     .Name = "WIN__W25X16A", .Index = 39,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 32}},
    {.ManufacturerId = 0xEF, .Capacity = 0x16, .MemoryType = 0x30, .LegacyId = 0x15,
     .Name = "WIN_W25X32V", .Index = 40,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0xEF, .Capacity = 0x16, .MemoryType = 0x40, .LegacyId = 0x15,
     .Name = "WIN_W25Q32BV", .Index = 41,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 64}},
    {.ManufacturerId = 0xEF, .Capacity = 0x17, .MemoryType = 0x40, .LegacyId = 0x16,
     .Name = "WIN__W25Q64BV", .Index = 42,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 128}},
    {.ManufacturerId = 0x5E, .Capacity = 0x18, .MemoryType = 0x40, .LegacyId = 0x17,
     .Name = "ZB_25VQ128", .Index = 43,
     .Geometry = {.PageSize = 256, .SectorSize = 65536, .SectorsPerBlock = 1, .TotalBlocks = 256}},
};

// Fails the build if a row is added or removed while FLASH_CHIP_COUNT stays the same, so the table
// cannot drift from the count that the device protocol relies on.
static_assert(std::size(g_flashChips) == FLASH_CHIP_COUNT, "the device reports one of 44 rows");

// Walks every row at compile time, since it is only called from the static_assert below. It
// returns false at the first row whose Index differs from its position, or whose page or sector
// size is zero. For example, swapping rows 4 and 5 leaves Index 5 at position 4, so the build
// stops instead of the device's row 4 being read as the wrong chip.
constexpr bool RowsInOrder()
{
    // The bound is FLASH_CHIP_COUNT, which the assert above has tied to the table's real length,
    // so g_flashChips[i] stays inside the array.
    for (uint32_t i = 0; i < FLASH_CHIP_COUNT; ++i) {
        const FlashChipInfo& row = g_flashChips[i];
        // Index must match the position because callers reach a row by the device's index.
        // SectorsPerBlock and TotalBlocks are not checked here.
        if (row.Index != i || row.Geometry.SectorSize == 0 || row.Geometry.PageSize == 0)
            return false;
    }
    return true;
}
static_assert(RowsInOrder(), "each row stands at its own index with a usable geometry");

// Copies the geometry stored in the given row into *geometry. It reads chip.Geometry itself rather
// than g_flashChips[chip.Index], so any FlashChipInfo may be passed; the Index test only rejects
// rows whose index lies outside 0..43. A null output pointer or such a row leaves the output as it
// was, and neither case is reported, so a caller that must detect a miss has to initialise
// *geometry first.
void GetFlashGeometry(FlashGeometry* geometry, const FlashChipInfo& chip)
{
    if (!geometry || chip.Index >= FLASH_CHIP_COUNT)
        return;
    *geometry = chip.Geometry;
}

// Scans all rows on each call for the largest capacity, SectorSize × SectorsPerBlock ×
// TotalBlocks. With this table two rows give the maximum: 65536 × 1 × 1024 = 67,108,864 bytes and
// 4096 × 16 × 1024 = 67,108,864 bytes, so the result is 64 MB.
uint32_t LargestFlashChipSize()
{
    // Starts at zero and only grows, so the result is the largest product of any row.
    uint64_t largest = 0;
    for (const FlashChipInfo& row : g_flashChips) {
        const FlashGeometry& g = row.Geometry;
        // The product is formed in 64 bits because SectorSize is 32-bit, and a 32-bit product for
        // a larger row would wrap to a small value and hide the real maximum.
        largest = std::max<uint64_t>(largest, static_cast<uint64_t>(g.SectorSize) * g.SectorsPerBlock *
                                                  g.TotalBlocks);
    }
    // The clamp keeps the result within uint32_t, so a table whose largest chip reached 4 GB or
    // more would give 0xFFFFFFFE rather than a truncated size. With the current rows the clamp
    // never applies.
    return static_cast<uint32_t>(std::min<uint64_t>(largest, 0xFFFFFFFEu));
}
