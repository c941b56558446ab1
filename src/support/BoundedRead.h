// Reading an input file whole without letting it grow memory past a limit:
// a pipe, a character device or a file that grows while it is read is cut off
// at the limit and refused, never read to its end first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class BoundedReadStatus
{
    Line,          // a line was read (without its line feed)
    End,           // no more lines
    Error,         // a read failed (Errno says why)
    LineTooLong,   // a line is longer than the line limit
    TooLarge,      // the file is larger than the total limit
};

// Line by line, with a limit per line and in total. A directory is refused
// when opened (EISDIR); a FIFO without a writer waits, as any reader does.
class CBoundedLineReader
{
public:
    CBoundedLineReader(size_t lineLimit, uint64_t totalLimit);
    ~CBoundedLineReader();
    CBoundedLineReader(const CBoundedLineReader&) = delete;
    CBoundedLineReader& operator=(const CBoundedLineReader&) = delete;

    // False with Errno set when the file cannot be opened or is a directory.
    bool Open(const std::string& path);
    // The next line into `line` (its line feed removed; a last line without
    // one counts too).
    BoundedReadStatus Next(std::string& line);

    int Errno() const { return m_nErrno; }
    uint64_t BytesRead() const { return m_nTotal; }
    size_t LineLimit() const { return m_nLineLimit; }
    uint64_t TotalLimit() const { return m_nTotalLimit; }

private:
    bool Fill();   // reads more; false at the end or on an error

    size_t m_nLineLimit;
    uint64_t m_nTotalLimit;
    int m_fd = -1;
    int m_nErrno = 0;
    bool m_bEnd = false;
    uint64_t m_nTotal = 0;
    static constexpr size_t kChunk = 64 * 1024;
    char m_buffer[kChunk];
    size_t m_nStart = 0;   // unread bytes are m_buffer[m_nStart, m_nFill)
    size_t m_nFill = 0;
};
