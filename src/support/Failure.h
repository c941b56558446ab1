// What failed and why: the record a failing step leaves for its caller. The
// diagnostics lines are output only; front ends decide what the user sees from
// this record (a message box, an error line, a JSON error object, an exit
// status). The record is plain data with fixed-size texts: filling it never
// allocates, so it can be written on every exchange.
#pragma once

#include <cstddef>
#include <cstdint>

enum class FailureKind
{
    None,
    Gone,          // the device was unplugged (ENODEV, ESHUTDOWN, a vanished simulated device)
    Timeout,       // no answer within the transport's timeout (ETIMEDOUT)
    Stalled,       // the device refused or stalled the request (EPIPE)
    Permission,    // no access rights (EACCES, EPERM)
    ShortAnswer,   // the device answered fewer bytes than the command reads
    DoesNotFit,    // the request does not fit the device's reports: refused before sending
    Differs,       // a compare found the flash different from the image
    UnstableRead,  // a differing chunk read differently each time it was read again
    File,          // a file operation failed (with its errno)
    DiskFull,      // ENOSPC or EDQUOT while writing a file
    Stopped,       // stopped on request
    Busy,          // a worker or another process holds the device
    Usage,         // the command line or an input file cannot be used
    NoDevice,      // no matching device
    Refused,       // any other refusal (an unexpected errno, a broken recording)
};

constexpr size_t kFailureStepSize = 48;
constexpr size_t kFailureDetailSize = 384;

struct FailureRecord
{
    FailureKind Kind = FailureKind::None;
    char Step[kFailureStepSize] = {};      // command-table row or step ("REPORT_FLASH_READ")
    int Errno = 0;                         // system error number, 0 where there is none
    uint32_t Received = 0;                 // ShortAnswer: bytes answered ...
    uint32_t Expected = 0;                 // ... of the bytes the command reads
    bool HasRange = false;                 // Differs (and some data steps): the flash range
    uint32_t RangeStart = 0;
    uint32_t RangeEnd = 0;
    char Detail[kFailureDetailSize] = {};  // why a request does not fit, a file's path, ...

    bool Failed() const { return Kind != FailureKind::None; }
};

// The stable identifier of a kind ("gone", "timeout", "short-answer", ...);
// "" for None.
const char* FailureKindName(FailureKind kind);

// The kind a system error number stands for.
FailureKind FailureKindFromErrno(int error);

// Fills a record. `step` and `detail` may be null; texts are cut to fit.
void SetFailure(FailureRecord& record, FailureKind kind, const char* step, int error = 0,
                const char* detail = nullptr);
// Clears a record to None.
void ClearFailure(FailureRecord& record);

// The one plain sentence that tells a user what happened ("The device was
// unplugged during REPORT_FLASH_READ."). Written into `text` (cut to `size`).
void FormatFailureSentence(const FailureRecord& record, char* text, size_t size);
