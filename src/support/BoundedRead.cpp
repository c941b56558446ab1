/*
 * Reads a file line by line through one fixed 64 KiB buffer, so memory never grows past one line
 * plus one chunk. Open resets every counter and refuses a directory. Next scans the unread window
 * m_buffer[m_nStart, m_nFill) for a line feed and appends each piece to the line. When the window
 * is used up it calls Fill, which adds one read() to the buffer and keeps the running total that
 * Next checks against the total limit after every read.
 */
#include "BoundedRead.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CBoundedLineReader::CBoundedLineReader(size_t lineLimit, uint64_t totalLimit)
    : m_nLineLimit(lineLimit), m_nTotalLimit(totalLimit)
{
}

CBoundedLineReader::~CBoundedLineReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CBoundedLineReader::Open(const std::string& path)
{
    // Reopening drops the old descriptor and every counter, so one reader can be reused for
    // another file.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_nErrno = 0;
    m_bEnd = false;
    m_nTotal = 0;
    m_nStart = m_nFill = 0;
    int fd = -1;
    // Retries an open cut short by a signal (EINTR); any other failure is kept in m_nErrno.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_nErrno = errno;
        return false;
    }
    struct stat info {};
    // info is zero-initialised, so when fstat itself fails S_ISDIR is false and fstat's errno is
    // reported.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        m_nErrno = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool CBoundedLineReader::Fill()
{
    // m_bEnd keeps every later call from reading again once the end was seen.
    if (m_fd < 0 || m_bEnd)
        return false;
    // Only an empty window is rewound, so unread bytes stay in place; Next always empties it
    // first, so each read gets the whole 64 KiB.
    if (m_nStart == m_nFill)
        m_nStart = m_nFill = 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, m_buffer + m_nFill, kChunk - m_nFill);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_nErrno = errno;
            return false;
        }
        // A zero-byte read is the end; m_nErrno stays 0, which is how Next tells End from Error.
        if (n == 0) {
            m_bEnd = true;
            return false;
        }
        m_nFill += static_cast<size_t>(n);
        m_nTotal += static_cast<uint64_t>(n);
        return true;
    }
}

BoundedReadStatus CBoundedLineReader::Next(std::string& line)
{
    line.clear();
    if (m_fd < 0)
        return m_nErrno ? BoundedReadStatus::Error : BoundedReadStatus::End;
    for (;;) {
        const char* begin = m_buffer + m_nStart;
        const size_t available = m_nFill - m_nStart;
        const void* found = std::memchr(begin, '\n', available);
        // take is the bytes before the line feed, or the whole window when there is none: a window
        // "ab\ncd" gives take 2 and moves m_nStart to 3.
        const size_t take = found ? static_cast<size_t>(static_cast<const char*>(found) - begin) : available;
        // Counts across reads: with a limit of 10, a 6-byte piece followed by a 5-byte piece is
        // refused before the second is appended.
        if (line.size() + take > m_nLineLimit)
            return BoundedReadStatus::LineTooLong;
        line.append(begin, take);
        if (found) {
            m_nStart += take + 1;
            return BoundedReadStatus::Line;
        }
        m_nStart = m_nFill;
        if (!Fill()) {
            if (m_nErrno)
                return BoundedReadStatus::Error;
            // A last line without a line feed comes back as Line; the next call finds the window
            // empty and returns End.
            return line.empty() ? BoundedReadStatus::End : BoundedReadStatus::Line;
        }
        // Checked after every read, so at most one chunk past the limit is ever read.
        if (m_nTotal > m_nTotalLimit)
            return BoundedReadStatus::TooLarge;
    }
}
