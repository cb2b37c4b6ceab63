// Small POSIX helpers of the helper-tool kit. Each returns 0 or an errno value.
#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>
#include <stddef.h>

CF_EXTERN_C_BEGIN

enum { kDummyData = 'D' };  // the data byte of a descriptor message
enum { kBufferSize = 65536 };  // stream copy chunk

int MoreUNIXErrno(int result);
int MoreUNIXIgnoreSIGPIPE(void);
int MoreUNIXRead(int fd, void *buf, size_t bytesToRead, size_t *bytesRead);
int MoreUNIXWrite(int fd, const void *buf, size_t bytesToWrite, size_t *bytesWritten);
int MoreUNIXReadDescriptor(int fd, int *fdRead);
int MoreUNIXWriteDescriptor(int fd, int fdToWrite);
int MoreUNIXCopyDescriptorToDescriptor(int source, int dest);
int MoreUNIXCopyFile(const char *source, const char *dest);
// 0, -1 (buffer too small; *bufsize is set to the size needed, terminating
// zero included) or an errno value.
int MoreGetExecutablePath(char *execPath, UInt32 *execPathSize);

CF_EXTERN_C_END
