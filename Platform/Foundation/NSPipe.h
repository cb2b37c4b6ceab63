// A pipe and the file handles of its two ends.
#pragma once
#include <Foundation/NSObject.h>
#include <CoreFoundation/CFData.h>

class NSFileHandle : public NSObject {
public:
    // Owns fd (closes it at closeFile or dealloc) when closeOnDealloc.
    NSFileHandle *initWithFileDescriptor(int fd, bool closeOnDealloc);
    int fileDescriptor() const { return fFd; }
    // Reads until end of file; the bytes read so far when reading fails.
    // The data is autoreleased.
    CFDataRef readDataToEndOfFile();
    void closeFile();

protected:
    void dealloc() override;

private:
    int fFd = -1;
    bool fOwnsFd = false;
};

class NSPipe : public NSObject {
public:
    // An autoreleased pipe, or null when the system has no descriptors left.
    static NSPipe *pipe();
    NSPipe *init();
    NSFileHandle *fileHandleForReading() const { return fReading; }
    NSFileHandle *fileHandleForWriting() const { return fWriting; }

protected:
    void dealloc() override;

private:
    NSFileHandle *fReading = nullptr;
    NSFileHandle *fWriting = nullptr;
};
