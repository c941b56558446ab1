/*
 * Keeps one flash image file open at a time. For a burn, the file is read whole into a shared,
 * zero-padded buffer. For a dump, the file is written and flushed one piece at a time.
 * LoadImageFile and CreateDumpFile each close whatever was open, set the path, open it through
 * OpenFlashFile and record any failure in m_failure. ShareImage lets a second object reuse a
 * loaded image through a duplicated descriptor. Reads and writes retry on EINTR and keep the last
 * errno, and ENOSPC or EDQUOT is passed to the observer as a DiskFull event.
 */
#include "FlashFile.h"

#include "Diagnostics.h"
#include "FlashChips.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {


// Treats an exhausted quota like a full disk. EDQUOT is tested only where the platform defines it.
bool IsDiskFull(int error)
{
#ifdef EDQUOT
    if (error == EDQUOT)
        return true;
#endif
    return error == ENOSPC;
}

// "PATH is larger than the largest supported flash, 67108864 bytes"
void SetTooLargeFailure(FailureRecord& failure, const char* path)
{
    const std::string detail = std::string(path) + " is larger than the largest supported flash, " +
                               std::to_string(LargestFlashChipSize()) + " bytes";
    SetFailure(failure, FailureKind::Usage, "reading", EFBIG, detail.c_str());   // cut to fit
}

} // namespace

// The observer may be null; disk-full events are then simply not sent.
CFlashFile::CFlashFile(CFlashJobObserver* observer) : m_pObserver(observer) {}

// Closing here releases this object's share of the image and syncs a dump file before its
// descriptor goes.
CFlashFile::~CFlashFile()
{
    CloseFlashFile();
}

bool CFlashFile::SetFilePath(const char* path)
{
    if (!path || !*path)
        return false;
    // strnlen stops at kFlashFilePathSize, so an unterminated or huge string is never scanned past
    // the limit. A path of 4095 characters fits with its NUL, but one of 4096 is rejected.
    const size_t length = strnlen(path, kFlashFilePathSize);
    if (length >= kFlashFilePathSize)
        return false;
    std::memcpy(m_szFilePath, path, length + 1);
    return true;
}

int CFlashFile::OpenFlashFile(bool forReading)
{
    // An open file counts as success whatever its direction, so callers that care must check
    // IsOpenFor.
    if (m_hFile >= 0)
        return 0;
    if (!m_szFilePath[0])
        return -ENOENT;
    // A burn file must already exist; a dump file is created or emptied.
    const int flags = forReading ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int fd = -1;
    do {
        fd = ::open(m_szFilePath, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -errno;
    struct stat info {};
    // Opening a directory read-only succeeds, so fstat is what rejects it. Because info starts
    // zeroed, a failed fstat does not look like a directory, and its own errno is returned.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        return -error;
    }
    m_hFile = fd;
    m_bOpenForReading = forReading;
    // Each open starts a fresh BytesWritten count.
    m_nBytesWritten = 0;
    const uint64_t size = FileSize();
    // The 64-bit size is logged as its high and low 32-bit halves.
    DebugOutputF("FileSize %s = [%d] [%d]\n", forReading ? "READ" : "WRITE",
                 static_cast<int>(static_cast<uint32_t>(size >> 32)),
                 static_cast<int>(static_cast<uint32_t>(size)));
    return 0;
}

int CFlashFile::ShareImage(const CFlashFile& loaded)
{
    CloseFlashFile();
    m_failure = FailureRecord();
    // Only a file opened for reading that holds an image can be shared. Unlike OpenFlashFile, this
    // returns 1 or 0 and leaves the reason in m_failure.
    if (!loaded.IsOpenFor(true) || !loaded.m_pImage) {
        SetFailure(m_failure, FailureKind::File, "sharing the image", EBADF, loaded.m_szFilePath);
        return 0;
    }
    // The duplicate is this object's own descriptor, so closing either object leaves the other
    // open. Both still share one file offset.
    const int fd = ::fcntl(loaded.m_hFile, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetFailure(m_failure, FailureKind::File, "sharing the image", errno, loaded.m_szFilePath);
        return 0;
    }
    std::memcpy(m_szFilePath, loaded.m_szFilePath, sizeof m_szFilePath);
    m_hFile = fd;
    m_bOpenForReading = true;
    m_nBytesWritten = 0;
    // Copying the shared_ptr adds a reference; the buffer lives until the last sharer closes.
    m_pImage = loaded.m_pImage;
    m_nImageLength = loaded.m_nImageLength;
    return 1;
}

int CFlashFile::CloseFlashFile()
{
    m_pImage.reset();
    m_nImageLength = 0;
    if (m_hFile >= 0) {
        // Only a written file is synced before close; the sync result is not checked here.
        if (!m_bOpenForReading)
            ::fdatasync(m_hFile);
        ::close(m_hFile);
        m_hFile = -1;
    }
    return 0;
}

uint32_t CFlashFile::ReadFlashFile(uint8_t* buffer, uint32_t count)
{
    if (m_hFile < 0 || !buffer)
        return 0;
    uint32_t done = 0;
    // Zero after the loop means a short count came from end of file, not an error. LoadImageFile
    // relies on this.
    m_nLastReadError = 0;
    while (done < count) {
        const ssize_t n = ::read(m_hFile, buffer + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_nLastReadError = errno;
            // A read error only reaches the observer when it is ENOSPC or EDQUOT.
            ReportFileError(m_nLastReadError);
            break;
        }
        if (n == 0)
            break;   // end of file
        done += static_cast<uint32_t>(n);
    }
    return done;
}

uint32_t CFlashFile::WriteFlashFile(const uint8_t* data, uint32_t count)
{
    if (m_hFile < 0 || !data)
        return 0;
    uint32_t done = 0;
    int error = 0;
    while (done < count) {
        const ssize_t n = ::write(m_hFile, data + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 would loop forever, so it is treated as EIO.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    m_nBytesWritten += done;
    m_nLastWriteError = error;
    if (error)
        ReportFileError(error);
    // Flush after every write, successful or not. Data the disk did not take
    // are not written: a failed flush fails the write (files that cannot be
    // flushed, such as pipes and devices, are written as they are).
    if (::fdatasync(m_hFile) != 0 && errno != EINVAL && errno != EROFS) {
        // EINVAL and EROFS, raised by files that cannot be synced, were skipped above. Any other
        // sync error replaces a success but never an earlier write error.
        const int syncError = errno;
        if (!error) {
            m_nLastWriteError = syncError;
            ReportFileError(syncError);
        }
        // The file keeps only what reached the disk: the bytes of this write
        // are not counted and, in a regular file, cut off again.
        m_nBytesWritten -= done;
        struct stat info {};
        if (::fstat(m_hFile, &info) == 0 && S_ISREG(info.st_mode) &&
            ::ftruncate(m_hFile, static_cast<off_t>(m_nBytesWritten)) == 0)
            ::lseek(m_hFile, static_cast<off_t>(m_nBytesWritten), SEEK_SET);
        return 0;
    }
    return done;
}

void CFlashFile::DescribeWriteFailure(FailureRecord& record) const
{
    // EIO stands in when a short write left no errno behind.
    const int error = m_nLastWriteError ? m_nLastWriteError : EIO;
    SetFailure(record, IsDiskFull(error) ? FailureKind::DiskFull : FailureKind::File, "writing",
               error, m_szFilePath);
}

// Reads the current errno, so it must run straight after the failing call.
int CFlashFile::ReportFileError()
{
    return ReportFileError(errno);
}

int CFlashFile::ReportFileError(int error)
{
    if (IsDiskFull(error) && m_pObserver) {
        FailureRecord failure;
        SetFailure(failure, FailureKind::DiskFull, "writing", error, m_szFilePath);
        // The event points at a local record, which is valid only while OnFlashJobEvent runs.
        FlashJobEvent event;
        event.Kind = FlashJobEventKind::DiskFull;
        event.Job = FlashJob::Dump;
        event.Failure = &failure;
        m_pObserver->OnFlashJobEvent(event);
    }
    return error ? -error : 0;
}

int CFlashFile::LoadImageFile(const char* path)
{
    CloseFlashFile();
    ClearFailure(m_failure);
    if (!SetFilePath(path)) {
        DebugOutput("Burn file name is empty or too long\n");
        // An empty or null path is reported as ENOENT and an overlong one as ENAMETOOLONG.
        SetFailure(m_failure, FailureKind::File, "opening", path && *path ? ENAMETOOLONG : ENOENT,
                   path ? path : "");
        return 0;
    }
    const int opened = OpenFlashFile(true);
    if (opened != 0) {
        DebugOutputF("Cannot open %s: %s\n", m_szFilePath, std::strerror(-opened));
        SetFailure(m_failure, FailureKind::File, "opening", -opened, m_szFilePath);
        return 0;
    }
    struct stat info {};
    // Pipes and devices report no useful size, so they are read to their end instead.
    if (::fstat(m_hFile, &info) == 0 && !S_ISREG(info.st_mode))
        return LoadImageStream();
    const uint64_t size = FileSize();
    if (size > LargestFlashChipSize()) {
        DebugOutputF("%s is too large for an image (%llu bytes)\n", m_szFilePath,
                     static_cast<unsigned long long>(size));
        SetTooLargeFailure(m_failure, m_szFilePath);
        CloseFlashFile();
        return 0;
    }
    const auto length = static_cast<uint32_t>(size);
    // The trailing () zero-fills the buffer, including the extra byte past the data.
    m_pImage.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1]());
    if (!m_pImage) {
        DebugOutputF("No memory for an image of %u bytes\n", length);
        SetFailure(m_failure, FailureKind::File, "reading", ENOMEM, m_szFilePath);
        CloseFlashFile();
        return 0;
    }
    m_nImageLength = ReadFlashFile(m_pImage.get(), length);
    // An image that could not be read whole is not an image of the file: it
    // would be burnt short.
    if (m_nImageLength != length) {
        DebugOutputF("Read %u of %u bytes of %s\n", m_nImageLength, length, m_szFilePath);
        SetFailure(m_failure, FailureKind::File, "reading", m_nLastReadError ? m_nLastReadError : EIO,
                   m_szFilePath);
        CloseFlashFile();
        return 0;
    }
    return 1;
}

int CFlashFile::LoadImageStream()
{
    // A pipe or a device has no size: it is read to its end, but never past
    // the largest chip there is (/dev/zero has no end). The buffer has room
    // for one byte more than that, which tells a stream that is too long;
    // it is left uninitialised, so only the pages the data reach take memory.
    const size_t limit = LargestFlashChipSize();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[limit + 1]);
    if (!buffer) {
        SetFailure(m_failure, FailureKind::File, "reading", ENOMEM, m_szFilePath);
        CloseFlashFile();
        return 0;
    }
    size_t length = 0;
    // The loop ends at end of stream or once length reaches limit + 1. Example: a stream of
    // exactly limit bytes ends on a zero read and is accepted. A longer stream fills limit + 1
    // bytes and is rejected below.
    while (length <= limit) {
        const ssize_t n = ::read(m_hFile, buffer.get() + length, limit + 1 - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            DebugOutputF("Cannot read %s: %s\n", m_szFilePath, std::strerror(error));
            SetFailure(m_failure, FailureKind::File, "reading", error, m_szFilePath);
            CloseFlashFile();
            return 0;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    if (length > limit) {
        DebugOutputF("%s is too large for an image\n", m_szFilePath);
        SetTooLargeFailure(m_failure, m_szFilePath);
        CloseFlashFile();
        return 0;
    }
    buffer[length] = 0;   // the extra zero byte, as for a file
    // The unique_ptr hands its array to the shared_ptr with no copy.
    m_pImage = std::move(buffer);
    m_nImageLength = static_cast<uint32_t>(length);
    return 1;
}

int CFlashFile::CreateDumpFile(const char* path)
{
    CloseFlashFile();
    ClearFailure(m_failure);
    if (!SetFilePath(path)) {
        DebugOutput("Dump file name is empty or too long\n");
        SetFailure(m_failure, FailureKind::File, "creating", path && *path ? ENAMETOOLONG : ENOENT,
                   path ? path : "");
        return 0;
    }
    const int opened = OpenFlashFile(false);
    if (opened != 0) {
        DebugOutputF("Cannot create %s: %s\n", m_szFilePath, std::strerror(-opened));
        // A create that fails for lack of space is reported with kind DiskFull.
        SetFailure(m_failure, IsDiskFull(-opened) ? FailureKind::DiskFull : FailureKind::File,
                   "creating", -opened, m_szFilePath);
        return 0;
    }
    return 1;
}

uint64_t CFlashFile::FileSize() const
{
    struct stat info {};
    // Gives 0 for a closed file, a failed fstat or a negative size. Pipes usually show a size of 0
    // as well.
    if (m_hFile < 0 || ::fstat(m_hFile, &info) != 0 || info.st_size < 0)
        return 0;
    return static_cast<uint64_t>(info.st_size);
}
