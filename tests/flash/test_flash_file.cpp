// The one burn-or-dump file: opening, loading the image, writing and the
// full-disk report.
#include "Diagnostics.h"
#include "FlashChips.h"
#include "FlashFile.h"
#include "FlashImage.h"
#include "FlashTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>
#include <unistd.h>

namespace {

using flashtest::CMessageRecorder;
using flashtest::CScratchDir;
using flashtest::Message;

// The exact text of the full-disk box; the last test compares each recorded message with it, so
// one changed character fails that test.
const char kDiskFullText[] =
    "The disk containing dump file has run out of space, so the dump filter has been stopped."
    "\r\n\r\nYou must set a new dump file name or restart the graph to clear this filter error.";

TEST(FlashFile, LoadsTheWholeImageWithATrailingZeroAndLogsItsSize)
{
    CScratchDir dir;
    CDiagnosticsCapture capture;
    CMessageRecorder messages;
    // One MiB of random bytes from seed 7, so a byte loaded wrongly at any offset shows up in the
    // comparison below.
    const std::vector<uint8_t> bytes = flashtest::RandomBytes(1048576, 7);
    flashtest::WriteBytes(dir.File("image.bin"), bytes);

    CFlashFile file(&messages);
    ASSERT_TRUE(file.LoadImageFile(dir.File("image.bin").c_str()));
    // The size line for a loaded image has the form "[0] [length]" and names the direction READ;
    // the dump file further down logs WRITE.
    EXPECT_TRUE(capture.Contains("FileSize READ = [0] [1048576]\n"));
    EXPECT_TRUE(file.IsOpenFor(true));
    ASSERT_NE(file.m_pImage, nullptr);
    ASSERT_EQ(file.m_nImageLength, 1048576u);
    const uint8_t* image = file.m_pImage.get();
    EXPECT_EQ(std::vector<uint8_t>(image, image + file.m_nImageLength), bytes);
    // The buffer holds one byte past m_nImageLength and that byte must be zero, so the image also
    // ends like a C string.
    EXPECT_EQ(image[file.m_nImageLength], 0);

    // Opening again while open changes nothing.
    const int handle = file.m_hFile;
    // OpenFlashFile on a file that is already open returns 0 and keeps the same descriptor and
    // direction.
    EXPECT_EQ(file.OpenFlashFile(false), 0);
    EXPECT_EQ(file.m_hFile, handle);
    EXPECT_TRUE(file.IsOpenFor(true));

    // Choosing a dump file closes the burn file and frees the image.
    ASSERT_TRUE(file.CreateDumpFile(dir.File("dump.bin").c_str()));
    // Choosing a dump file releases the loaded image and closes the burn file before it opens the
    // new one.
    EXPECT_EQ(file.m_pImage, nullptr);
    EXPECT_TRUE(file.IsOpenFor(false));
    // The dump file is emptied when created, so its logged size is 0.
    EXPECT_TRUE(capture.Contains("FileSize WRITE = [0] [0]\n"));

    // A second close also returns 0. After closing, reads and writes return 0 bytes, and the
    // recorder must stay empty because none of these calls shows a box.
    EXPECT_EQ(file.CloseFlashFile(), 0);
    EXPECT_EQ(file.CloseFlashFile(), 0);
    EXPECT_FALSE(file.IsOpen());
    uint8_t byte = 1;
    EXPECT_EQ(file.ReadFlashFile(&byte, 1), 0u);
    EXPECT_EQ(file.WriteFlashFile(&byte, 1), 0u);
    EXPECT_TRUE(messages.Messages().empty());
}

TEST(FlashFile, ChoosingAFileThatCannotBeUsedLeavesNothingOpen)
{
    CScratchDir dir;
    CDiagnosticsCapture capture;
    flashtest::WriteBytes(dir.File("image.bin"), std::vector<uint8_t>(100, 1));
    CFlashFile file;
    ASSERT_TRUE(file.LoadImageFile(dir.File("image.bin").c_str()));

    // A missing burn file is not created.
    const std::string missing = dir.File("missing.bin");
    // A failed load also closes the image that was open before and frees its buffer, and it does
    // not create the missing path.
    EXPECT_FALSE(file.LoadImageFile(missing.c_str()));
    EXPECT_EQ(file.LastFailure().Kind, FailureKind::File);
    EXPECT_EQ(file.LastFailure().Errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.m_pImage, nullptr);

    // An empty path and a path of kFlashFilePathSize characters are both refused. Each loop pass
    // loads a good image first, so the check shows that the refusal closes it.
    const std::string tooLong(kFlashFilePathSize, 'a');
    for (const char* path : {"", tooLong.c_str()}) {
        ASSERT_TRUE(file.LoadImageFile(dir.File("image.bin").c_str()));
        EXPECT_FALSE(file.LoadImageFile(path));
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.m_pImage, nullptr);
    }
    // A dump path in a directory that does not exist fails, creates nothing and leaves no file
    // open.
    EXPECT_FALSE(file.CreateDumpFile(dir.File("no/such/dir/dump.bin").c_str()));
    EXPECT_FALSE(file.IsOpen());
}

// No image is larger than the largest chip of the table: a file is refused by
// its size, a stream without end after that many bytes.
TEST(FlashFile, AnImageLargerThanTheLargestChipIsRefused)
{
    CScratchDir dir;
    CDiagnosticsCapture capture;
    const uint32_t largest = LargestFlashChipSize();
    EXPECT_EQ(largest, 64u * 1024 * 1024);   // MX_25L51245G and GD_GD25Q512MC
    const std::string reason = " is larger than the largest supported flash, 67108864 bytes";
    const std::string path = dir.File("image.bin");
    CFlashFile file;
    for (const uint64_t size : {uint64_t{largest}, uint64_t{largest} + 1}) {
        SCOPED_TRACE(size);
        flashtest::WriteBytes(path, {});
        // truncate sets the file to exactly `size` bytes without writing data. The limit is
        // inclusive: 67108864 bytes loads and 67108865 is refused as a usage failure.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);   // sparse
        const bool loaded = file.LoadImageFile(path.c_str()) != 0;
        EXPECT_EQ(loaded, size == largest);
        if (loaded) {
            EXPECT_EQ(file.m_nImageLength, largest);
        } else {
            EXPECT_EQ(file.LastFailure().Kind, FailureKind::Usage);
            EXPECT_EQ(file.LastFailure().Detail, path + reason);
            EXPECT_FALSE(file.IsOpen());
        }
    }
    // /dev/zero gives no size and never ends, so it is refused after the limit's worth of bytes,
    // with the same detail text as a file that is too large.
    EXPECT_FALSE(file.LoadImageFile("/dev/zero"));
    EXPECT_EQ(file.LastFailure().Kind, FailureKind::Usage);
    EXPECT_EQ(file.LastFailure().Detail, "/dev/zero" + reason);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.m_pImage, nullptr);
}

TEST(FlashFile, ADumpFileIsEmptiedWhenChosenAndKeepsEveryWrite)
{
    CScratchDir dir;
    CDiagnosticsCapture capture;
    const std::string path = dir.File("dump.bin");
    // The dump file starts with 5000 bytes, so the zero size below shows that choosing it
    // truncated the file.
    flashtest::WriteBytes(path, std::vector<uint8_t>(5000, 0x11));

    CFlashFile file;
    ASSERT_TRUE(file.CreateDumpFile(path.c_str()));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    const std::vector<uint8_t> data = flashtest::RandomBytes(3000, 3);
    EXPECT_EQ(file.WriteFlashFile(data.data(), 1000), 1000u);
    EXPECT_EQ(file.WriteFlashFile(data.data() + 1000, 2000), 2000u);
    EXPECT_EQ(file.BytesWritten(), 3000u);
    // Each write is on the disk before the next: readable while still open.
    EXPECT_EQ(flashtest::ReadBytes(path), data);
    file.CloseFlashFile();
    EXPECT_EQ(flashtest::ReadBytes(path), data);
}

TEST(FlashFile, AFullDiskIsReportedOncePerFailedWriteAndOtherErrorsAreNot)
{
    CDiagnosticsCapture capture;
    CMessageRecorder messages;
    CFlashFile file(&messages);
    ASSERT_TRUE(file.CreateDumpFile("/dev/full"));
    const uint8_t data[64] = {1, 2, 3};
    // /dev/full fails every write with ENOSPC. Each failed write returns 0 and adds one box, so
    // two writes leave two identical messages.
    EXPECT_EQ(file.WriteFlashFile(data, sizeof data), 0u);
    EXPECT_EQ(file.WriteFlashFile(data, sizeof data), 0u);
    const Message full{kDiskFullText, "Dump Filter failure", MessageIcon::Warning};
    EXPECT_EQ(messages.Messages(), (std::vector<Message>{full, full}));
    file.CloseFlashFile();

    // Writing to a file opened for reading fails, but not for want of space.
    CScratchDir dir;
    flashtest::WriteBytes(dir.File("image.bin"), std::vector<uint8_t>(10, 0));
    messages.ClearMessages();
    ASSERT_TRUE(file.LoadImageFile(dir.File("image.bin").c_str()));
    // A write to a file opened for reading fails for a reason other than space, so no box is
    // shown.
    EXPECT_EQ(file.WriteFlashFile(data, sizeof data), 0u);
    EXPECT_TRUE(messages.Messages().empty());
}

} // namespace
