// The workers' log, kept open by the listener and passed to every worker:
// the workers' user cannot open root's file, and opening it for each
// hand-off would cost the hand-off.
#ifndef TESSGATE_WORKERLOG_H
#define TESSGATE_WORKERLOG_H

#include <string>

class WorkerLog {
public:
    explicit WorkerLog(const std::string& path) : path_(path) {}
    ~WorkerLog();
    WorkerLog(const WorkerLog&) = delete;
    WorkerLog& operator=(const WorkerLog&) = delete;

    // The descriptor for the next worker: the file at the path, rolled first
    // when one worker's records may not fit below its limit. Opened again
    // when it is near that limit or another process rolled it. -1 when it
    // cannot be opened: the worker then says so itself.
    int descriptor();

private:
    bool stillFits() const;

    const std::string path_;
    int fd_ = -1;
};

#endif
