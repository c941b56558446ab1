// write-block: a saved block (the flag block a failed flag write kept) written
// back into the flash, read back until it holds the file's bytes.
#include "CliFlashRun.h"
#include "CliCommandList.h"
#include "SafeText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Holds the target address and the block bytes that CheckWriteBlock fills and RunWriteBlock reads
// back through FlashRun(c).
struct CWriteBlockState : CFlashRun
{
    using CFlashRun::CFlashRun;
    uint32_t Address = 0;
    uint8_t Block[FLAG_BLOCK_LENGTH] = {};
};

// Reads FILE whole, but never more than one byte past a block.
int ReadBlockFile(CliContext& c, const std::string& path, uint8_t* block)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return c.Usage("cannot read " + EscapedText(path) + ": " + std::strerror(errno));
    // One byte larger than a block, so an oversized file is detected after reading at most
    // FLAG_BLOCK_LENGTH + 1 bytes.
    uint8_t buffer[FLAG_BLOCK_LENGTH + 1];
    size_t done = 0;
    while (done < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + done, sizeof buffer - done);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return c.Usage("cannot read " + EscapedText(path) + ": " + std::strerror(error));
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Both short and long files are refused; a longer file shows up as done == FLAG_BLOCK_LENGTH +
    // 1 and is reported as "more than FLAG_BLOCK_LENGTH bytes".
    if (done != FLAG_BLOCK_LENGTH)
        return c.Usage(EscapedText(path) + " is " + (done > FLAG_BLOCK_LENGTH ? "more than " : "") +
                       std::to_string(done > FLAG_BLOCK_LENGTH ? FLAG_BLOCK_LENGTH : done) +
                       " bytes; a block is " + std::to_string(FLAG_BLOCK_LENGTH) + " bytes");
    std::memcpy(block, buffer, FLAG_BLOCK_LENGTH);
    return CLI_EXIT_OK;
}

} // namespace

int CheckWriteBlock(CliContext& c)
{
    auto state = std::make_unique<CWriteBlockState>(c, c.Progress());
    CWriteBlockState& s = *state;
    c.State = std::move(state);
    s.Path = c.Args.Args[1];
    // Args[0] is ADDR and Args[1] is FILE; the state is already in c.State, so it stays reachable
    // even when parsing fails.
    if (!ParseHexArg(c.Args.Args[0], 0xFFFFFFFFu, s.Address))
        return c.Usage("ADDR '" + EscapedText(c.Args.Args[0]) + "' is not a hexadecimal number");
    // The address must be a multiple of the block length, so the block starts on a block boundary.
    if (s.Address % FLAG_BLOCK_LENGTH != 0)
        return c.Usage("ADDR " + Hex(s.Address) + " is not at the start of a " +
                       std::to_string(FLAG_BLOCK_LENGTH) + "-byte block");
    return ReadBlockFile(c, s.Path, s.Block);
}

int RunWriteBlock(CliContext& c)
{
    auto& s = static_cast<CWriteBlockState&>(FlashRun(c));
    int status = PrepareFlash(c, s, true);
    if (status != CLI_EXIT_OK)
        return status;
    const uint32_t size = s.Programmer.m_nFlashSize;
    // The sum is done in 64 bits, so an address near 0xFFFFFFFF cannot wrap around and slip past
    // the size check.
    if (static_cast<uint64_t>(s.Address) + FLAG_BLOCK_LENGTH > size)
        return c.Fail(FailureKind::Usage,
                      "the block at " + Hex(s.Address) + " does not lie inside the " + Hex(size) + "-byte " +
                          s.Programmer.ChipName() + "; nothing was written",
                      CLI_EXIT_USAGE);
    // A nonzero result means the block was written and read back equal, which is what the success
    // text below states.
    const bool written = s.Programmer.WriteBlock(s.Address, s.Block, FLAG_BLOCK_LENGTH) != 0;
    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("file", s.Path)
        .Field("address", s.Address)
        .Field("length", FLAG_BLOCK_LENGTH)
        .Field("written", written)
        .EndObject();
    c.Report.PartialResult = true;
    if (!written) {
        const FailureRecord failure = s.Programmer.LastFailure();
        char sentence[kFailureDetailSize + 128];
        FormatFailureSentence(failure, sentence, sizeof sentence);
        return c.Fail(failure.Failed() ? failure.Kind : FailureKind::Refused,
                      std::string(sentence) + " " + EscapedText(s.Path) + " was not written back in full.",
                      -1, &failure);
    }
    // The shown range is start~end, with end = start + FLAG_BLOCK_LENGTH, one past the last byte
    // written.
    c.Report.Text += "Wrote " + EscapedText(s.Path) + " into " + Hex(s.Address, 8) + "~" +
                     Hex(s.Address + FLAG_BLOCK_LENGTH, 8) + ", verified by reading it back.\n";
    c.Report.Summary = "block written back and verified";
    return CLI_EXIT_OK;
}
