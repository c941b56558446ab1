/*
 * Fills, clears and words the FailureRecord that a failed operation leaves behind. SetFailure
 * resets the whole record before it stores the kind, the errno and the two texts, so range or byte
 * counts from an earlier failure never carry over into a new one. FailureKindFromErrno maps an
 * errno from the transport or from a file to a kind. FormatFailureSentence picks one sentence per
 * kind and falls back to general wording whenever the step or detail text is empty.
 * FailureKindName gives each kind a short fixed token.
 */
#include "Failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void CopyText(char* to, size_t size, const char* from)
{
    // A null text is stored as an empty string, which the formatter treats as not given.
    if (!from) {
        to[0] = '\0';
        return;
    }
    // strnlen stops at size - 1, so a longer text is cut and the terminator always fits: in a
    // 16-byte field a 20-character text keeps 15 characters.
    const size_t length = strnlen(from, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

const char* ErrorText(int error)
{
    // strerror may use a shared buffer for unknown numbers; the known ones
    // come from a constant table.
    return error ? std::strerror(error) : "unknown error";
}

} // namespace

const char* FailureKindName(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None: return "";
    case FailureKind::Gone: return "gone";
    case FailureKind::Timeout: return "timeout";
    case FailureKind::Stalled: return "stalled";
    case FailureKind::Permission: return "permission";
    case FailureKind::ShortAnswer: return "short-answer";
    case FailureKind::DoesNotFit: return "does-not-fit";
    case FailureKind::Differs: return "differs";
    case FailureKind::UnstableRead: return "unstable-read";
    case FailureKind::File: return "file";
    case FailureKind::DiskFull: return "disk-full";
    case FailureKind::Stopped: return "stopped";
    case FailureKind::Busy: return "busy";
    case FailureKind::Usage: return "usage";
    case FailureKind::NoDevice: return "no-device";
    case FailureKind::Refused: return "refused";
    }
    // Reached only for a value outside the enumerators, which gets the same token as Refused.
    return "refused";
}

FailureKind FailureKindFromErrno(int error)
{
    // Several errnos share one kind: ENODEV, ESHUTDOWN and ENXIO all mean the device went away.
    switch (error) {
    case ENODEV:
    case ESHUTDOWN:
    case ENXIO:
        return FailureKind::Gone;
    case ETIMEDOUT:
        return FailureKind::Timeout;
    case EPIPE:
        return FailureKind::Stalled;
    case EACCES:
    case EPERM:
        return FailureKind::Permission;
    case EMSGSIZE:
        return FailureKind::DoesNotFit;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return FailureKind::DiskFull;
    case EBUSY:
        return FailureKind::Busy;
    // Any errno not listed above, 0 included, becomes Refused, whose sentence quotes the errno
    // text ("unknown error" for 0).
    default:
        return FailureKind::Refused;
    }
}

void SetFailure(FailureRecord& record, FailureKind kind, const char* step, int error,
                const char* detail)
{
    // Resetting first leaves Received, Expected, HasRange and the range at zero unless the caller
    // sets them after this call.
    record = FailureRecord();
    record.Kind = kind;
    record.Errno = error;
    CopyText(record.Step, sizeof record.Step, step);
    CopyText(record.Detail, sizeof record.Detail, detail);
}

void ClearFailure(FailureRecord& record)
{
    record = FailureRecord();
}

void FormatFailureSentence(const FailureRecord& r, char* text, size_t size)
{
    // Nothing is written without a buffer; otherwise snprintf always ends the text with a
    // terminator, cutting long sentences.
    if (!text || size == 0)
        return;
    // An empty Step or Detail counts as not given, and that choice picks the general wording in
    // each case below.
    const bool step = r.Step[0] != '\0';
    const bool detail = r.Detail[0] != '\0';
    switch (r.Kind) {
    case FailureKind::None:
        std::snprintf(text, size, "No failure.");
        return;
    case FailureKind::Gone:
        if (step)
            std::snprintf(text, size, "The device was unplugged during %s.", r.Step);
        else
            std::snprintf(text, size, "The device was unplugged.");
        return;
    case FailureKind::Timeout:
        std::snprintf(text, size, "The device did not answer %s within 5 s.",
                      step ? r.Step : "the request");
        return;
    case FailureKind::Stalled:
        std::snprintf(text, size, "The device refused %s.", step ? r.Step : "the request");
        return;
    case FailureKind::Permission:
        // A permission detail is already a whole sentence, so it replaces the default wording
        // entirely.
        if (detail)
            std::snprintf(text, size, "%s", r.Detail);
        else
            std::snprintf(text, size, "No permission to use the device for %s: %s.",
                          step ? r.Step : "the request", ErrorText(r.Errno));
        return;
    case FailureKind::ShortAnswer:
        // With Received 3, Expected 8 and step "the version read" this reads "The device answered
        // 3 of 8 bytes to the version read."
        std::snprintf(text, size, "The device answered %u of %u bytes to %s.", r.Received,
                      r.Expected, step ? r.Step : "the request");
        return;
    case FailureKind::DoesNotFit:
        std::snprintf(text, size, "%s was not sent: %s.", step ? r.Step : "The request",
                      detail ? r.Detail : "it does not fit the device's reports");
        return;
    case FailureKind::Differs:
        // HasRange decides whether the range is shown; both ends are printed as 8 hex digits, e.g.
        // 0x00001000~0x00001fff.
        if (r.HasRange)
            std::snprintf(text, size, "The flash differs from the image in 0x%08x~0x%08x.",
                          r.RangeStart, r.RangeEnd);
        else
            std::snprintf(text, size, "The flash differs from the image.");
        return;
    case FailureKind::UnstableRead:
        if (r.HasRange)
            std::snprintf(text, size,
                          "The flash read differently each time in 0x%08x~0x%08x, so the link or "
                          "the device is not sound; nothing can be said about what the flash holds "
                          "there.",
                          r.RangeStart, r.RangeEnd);
        else
            std::snprintf(text, size,
                          "The flash read differently each time, so the link or the device is not "
                          "sound.");
        return;
    case FailureKind::File:
        // The writer's default record (step "writing", detail "the dump file", errno 0) gives
        // "Error writing the dump file: unknown error."
        std::snprintf(text, size, "Error %s %s: %s.", step ? r.Step : "using",
                      detail ? r.Detail : "the file", ErrorText(r.Errno));
        return;
    case FailureKind::DiskFull:
        std::snprintf(text, size, "The disk holding %s is full: %s.", detail ? r.Detail : "the file",
                      ErrorText(r.Errno ? r.Errno : ENOSPC));
        return;
    case FailureKind::Stopped:
        if (step)
            std::snprintf(text, size, "Stopped on request during %s.", r.Step);
        else
            std::snprintf(text, size, "Stopped on request.");
        return;
    case FailureKind::Busy:
        std::snprintf(text, size, "%s",
                      detail ? r.Detail : "The device is busy: a burn or a dump is running.");
        return;
    case FailureKind::Usage:
        std::snprintf(text, size, "%s", detail ? r.Detail : "The input cannot be used.");
        return;
    case FailureKind::NoDevice:
        std::snprintf(text, size, "%s", detail ? r.Detail : "No matching device was found.");
        return;
    case FailureKind::Refused:
        // Only an ENOTTY without a detail gets the kernel wording; whenever a detail is given,
        // that detail is used instead.
        if (r.Errno == ENOTTY && !detail) {
            std::snprintf(text, size,
                          "%s failed: the kernel's hidraw driver does not know the request "
                          "(HIDIOCSOUTPUT and HIDIOCGINPUT need Linux 5.11 or later).",
                          step ? r.Step : "The request");
            return;
        }
        if (detail)
            std::snprintf(text, size, "%s%s%s.", step ? r.Step : "", step ? " failed: " : "",
                          r.Detail);
        else
            std::snprintf(text, size, "%s failed: %s.", step ? r.Step : "The request",
                          ErrorText(r.Errno));
        return;
    }
}
