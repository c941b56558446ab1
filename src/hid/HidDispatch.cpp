/*
 * Carries out one HID operation on an opened interface. It handles only GetInputReport and
 * SetOutputReport; any other code returns 0 and changes nothing but status->Failed. Each failure
 * leaves a system error number in ReportErrno and sets status->Failed.
 */
#include "HidDispatch.h"

#include <cerrno>

int DispatchHidCall(int code, HidCallParams* params, HidCallStatus* status)
{
    status->Failed = 0;
    if (code != GetInputReport && code != SetOutputReport)
        return 0;
    CHidConnection* connection = params->DeviceHandle;
    int error = 0;
    if (code == GetInputReport) {
        params->ReportReceived = 0;
        // The requested report ID goes into the first buffer byte before the transport is called,
        // because the connection reads it from there.
        if (params->ReportBuffer && params->ReportBufferSize > 0)
            params->ReportBuffer[0] = params->ReportID;
        // A closed handle or a missing buffer is a failed request, never a crash.
        if (!connection || !params->ReportBuffer)
            error = EBADF;
        else if (!connection->GetInputReport(params->ReportBuffer, params->ReportLength,
                                             params->ReportBufferSize, params->ReportReceived, error))
            error = error ? error : EIO;
    } else if (!connection || !params->ReportBuffer) {
        error = EBADF;
    } else if (params->ReportLength > params->ReportBufferSize) {
        error = EMSGSIZE;
    } else if (!connection->SetOutputReport(params->ReportBuffer, params->ReportLength, error)) {
        // A transport that fails without naming an error number is reported as EIO, so a failure
        // never leaves ReportErrno at 0.
        error = error ? error : EIO;
    }
    params->ReportErrno = error;
    if (error)
        status->Failed = 1;
    return 1;
}
