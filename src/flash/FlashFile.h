// The one burn-or-dump file of a device: its path, its handle and the loaded
// image share one life. Choosing either file closes the other.
#pragma once

#include "DeviceSession.h"
#include "FlashJobEvents.h"

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t kFlashFilePathSize = 4096;

class CFlashFile : public CFlashFileWriter
{
public:
    // A full disk is told to `observer` (DiskFull) when one is given.
    explicit CFlashFile(CFlashJobObserver* observer = nullptr);
    ~CFlashFile() override;   // closes the file and frees the image
    CFlashFile(const CFlashFile&) = delete;
    CFlashFile& operator=(const CFlashFile&) = delete;

    void SetObserver(CFlashJobObserver* observer) { m_pObserver = observer; }

    // Sets the path of the file to open next; false (path unchanged) when it is
    // empty or too long.
    bool SetFilePath(const char* path);
    const char* FilePath() const { return m_szFilePath; }
    bool IsOpen() const { return m_hFile >= 0; }
    // True when the file is open in that direction (a burn needs the burn file
    // with its image, a dump the dump file).
    bool IsOpenFor(bool reading) const { return m_hFile >= 0 && m_bOpenForReading == reading; }

    // 0 when opened (or already open); otherwise the failure as a negative errno.
    // Reading opens an existing file only; writing creates or empties it.
    int OpenFlashFile(bool forReading);
    int CloseFlashFile();   // frees the image too; always 0
    uint32_t ReadFlashFile(uint8_t* buffer, uint32_t count);
    // Writes, then flushes to the disk (after every write, successful or not).
    uint32_t WriteFlashFile(const uint8_t* data, uint32_t count) override;
    // The file error of the last write that fell short (kind File or DiskFull).
    void DescribeWriteFailure(FailureRecord& record) const override;
    // Tells the observer (DiskFull) when errno is a full disk (or an
    // exhausted quota). Returns the error as a negative errno.
    int ReportFileError();

    // Loads the whole burn file into m_pImage / m_nImageLength (after closing
    // what was open). 0 when the file cannot be opened or read whole, or
    // when it is larger than the largest chip of the chip table (a stream is
    // read no further than that); nothing is open then, and LastFailure()
    // says why (kind Usage for a file that is too large).
    int LoadImageFile(const char* path);
    // Takes the image another file has loaded, without copying it: the image
    // is shared (read only from then on) and the file opened again through its
    // handle. 0 when `loaded` holds no image or its handle cannot be shared.
    int ShareImage(const CFlashFile& loaded);
    // Creates (or empties) the dump file at once (after closing what was open).
    // 0 when it cannot be created; nothing is open then, and LastFailure() says why.
    int CreateDumpFile(const char* path);
    FailureRecord LastFailure() const { return m_failure; }

    uint64_t FileSize() const;   // size of the open file
    // Bytes written (and flushed) to the file since it was opened.
    uint64_t BytesWritten() const { return m_nBytesWritten; }

    int m_hFile = -1;
    char m_szFilePath[kFlashFilePathSize] = {};
    // The loaded image: file size + 1 bytes, zero-filled, the file's bytes first.
    // Several files (one per device) may share one image; none writes to it.
    std::shared_ptr<uint8_t[]> m_pImage;
    uint32_t m_nImageLength = 0;   // bytes read into m_pImage

private:
    int ReportFileError(int error);
    int LoadImageStream();

    CFlashJobObserver* m_pObserver;
    bool m_bOpenForReading = false;
    int m_nLastWriteError = 0;
    int m_nLastReadError = 0;   // why the last read fell short (0: the end of the file)
    FailureRecord m_failure;
    uint64_t m_nBytesWritten = 0;
};
